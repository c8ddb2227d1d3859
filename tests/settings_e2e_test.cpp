// The settings through the built server over real pipes, against services on 127.0.0.1: tool
// annotations, the chosen tools, the compact layout, the answer limit, trusted authorities of
// the user's own, and every bad value refused at start. Each default row is today's answer.
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/parsed.h"
#include "support/subprocess.h"
#include "support/tls_server.h"
#include "json/layout.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

const std::string kToolNames =
    "search_posts, get_post, search_comments, list_profiles, get_profile, get_profile_stats, "
    "get_trending, analyze_sentiment, get_volume, get_topics, compare_profiles, semantic_search, "
    "get_balance";

ProcessResult serve(const std::string &baseURL, const std::vector<std::string> &settings,
                    const std::string &input) {
  return runServer(baseURL, input, settings);
}

std::string toolsList(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" + "\n";
}

/// The tools of a tools/list answer line.
std::vector<json::Value> toolsOf(const std::string &line) {
  json::Value v = parsedJSON(line);
  if (v.kind() != json::Value::Kind::Object) return {};
  return std::move(v.asObject().at("result").asObject().at("tools").asArray());
}

std::string firstLine(const std::string &out) {
  return out.substr(0, out.find('\n'));
}

} // namespace

TEST(Settings, RefusesBadValuesAtStart) {
  char folder[] = "/tmp/lumaquist-settings-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string aFile = std::string(folder) + "/file";
  std::ofstream(aFile) << "not a folder, and no certificate";
  struct Case {
    std::string setting;
    std::string want; // the line on standard error
  };
  const std::string annotations = "Error: LUMAQUIST_TOOL_ANNOTATIONS must be 0 or 1";
  const std::string layout = "Error: LUMAQUIST_ANSWER_LAYOUT must be indented or compact";
  const std::string bytes =
      "Error: LUMAQUIST_MAX_ANSWER_BYTES must be a whole number from 1000 to 268435456";
  const std::string timeout =
      "Error: LUMAQUIST_TIMEOUT_SECONDS must be a whole number from 1 to 600";
  const Case cases[] = {
      {"LUMAQUIST_TOOL_ANNOTATIONS=2", annotations},
      {"LUMAQUIST_TOOL_ANNOTATIONS=true", annotations},
      {"LUMAQUIST_TOOL_ANNOTATIONS= 1", annotations},
      {"LUMAQUIST_TOOLS=nope",
       "Error: LUMAQUIST_TOOLS names an unknown tool \"nope\"; valid names: " + kToolNames},
      {"LUMAQUIST_TOOLS=get_post,Get_Balance",
       "Error: LUMAQUIST_TOOLS names an unknown tool \"Get_Balance\"; valid names: " + kToolNames},
      {"LUMAQUIST_TOOLS= , ,", "Error: LUMAQUIST_TOOLS lists no tool; valid names: " + kToolNames},
      {"LUMAQUIST_ANSWER_LAYOUT=pretty", layout},
      {"LUMAQUIST_ANSWER_LAYOUT=Compact", layout},
      {"LUMAQUIST_MAX_ANSWER_BYTES=999", bytes},
      {"LUMAQUIST_MAX_ANSWER_BYTES=268435457", bytes},
      {"LUMAQUIST_MAX_ANSWER_BYTES=1e6", bytes},
      {"LUMAQUIST_MAX_ANSWER_BYTES=-1000", bytes},
      {"LUMAQUIST_MAX_ANSWER_BYTES=10MB", bytes},
      {"SSL_CERT_FILE=/nonexistent/ca.pem",
       "Error: SSL_CERT_FILE names a file that cannot be read: /nonexistent/ca.pem: No such file "
       "or directory"},
      {std::string("SSL_CERT_FILE=") + folder,
       "Error: SSL_CERT_FILE names a file that cannot be read: " + std::string(folder) +
           ": Is a directory"},
      {"SSL_CERT_DIR=/nonexistent",
       "Error: SSL_CERT_DIR names a folder that cannot be read: /nonexistent: No such file or "
       "directory"},
      {"SSL_CERT_DIR=" + aFile,
       "Error: SSL_CERT_DIR names a folder that cannot be read: " + aFile + ": Not a directory"},
      {"SSL_CERT_FILE=" + aFile,
       "Error: SSL_CERT_FILE names a file that holds no PEM certificate: " + aFile},
      {std::string("SSL_CERT_DIR=") + folder,
       "Error: SSL_CERT_DIR names a folder with no hashed certificate in it (names like "
       "5ed36f99.0; `openssl rehash` makes them): " +
           std::string(folder)},
      {"LUMAQUIST_TIMEOUT_SECONDS=0", timeout},
      {"LUMAQUIST_TIMEOUT_SECONDS=601", timeout},
      {"LUMAQUIST_TIMEOUT_SECONDS=2.5", timeout},
      {"LUMAQUIST_TIMEOUT_SECONDS=30s", timeout},
      {"LUMAQUIST_LOG=Calls",
       "Error: LUMAQUIST_LOG must be calls, health, or both, comma-separated"},
      {"LUMAQUIST_LOG=1", "Error: LUMAQUIST_LOG must be calls, health, or both, comma-separated"},
      {"LUMAQUIST_PROTOCOL=2025-11-25", "Error: LUMAQUIST_PROTOCOL must be 2026-07-28"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    const ProcessResult r = serve("http://127.0.0.1:9", {c.setting}, ping(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want + "\n");
  }
  // Empty values count as unset; the key is still checked first.
  const ProcessResult empty =
      serve("http://127.0.0.1:9",
            {"LUMAQUIST_TOOL_ANNOTATIONS=", "LUMAQUIST_TOOLS=", "LUMAQUIST_ANSWER_LAYOUT=",
             "LUMAQUIST_MAX_ANSWER_BYTES=", "SSL_CERT_FILE=", "SSL_CERT_DIR=",
             "LUMAQUIST_TIMEOUT_SECONDS=", "LUMAQUIST_LOG="},
            ping(1));
  EXPECT_EQ(empty.out, pong(1) + "\n");
  ProcessOptions noKey;
  noKey.env = {"LUMAQUIST_TOOLS=nope"};
  EXPECT_TRUE(runProcess(serverPath(), noKey).err.starts_with("Error: LUMAQUIST_API_KEY"));
  std::filesystem::remove_all(folder);
}

// Over standard input the stateless revision is answered only on request: without the setting a
// request shaped for it is answered by the handshake rules, byte for byte as ever.
TEST(Settings, StatelessRevisionOverStandardInputOnRequest) {
  LoopbackServer service(
      [](const RecordedRequest &, Connection &c) { c.respond(200, R"({"a":1})"); });
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_balance","arguments":{},)" +
      meta + "}}\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{)" + meta + "}}\n" +
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})" +
      "\n";
  const std::string serverMeta =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"lumaquist","version":"1.0.0"}})";
  const std::string text = R"("content":[{"type":"text","text":"{\n  \"a\": 1\n}"}])";

  const ProcessResult plain = serve(service.url(), {}, input);
  EXPECT_EQ(
      plain.out,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: server/discover"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{)" +
          text + "}}\n" + pong(3) + "\n" + firstLine(serve(service.url(), {}, toolsList(4)).out) +
          "\n");

  const ProcessResult stateless = serve(service.url(), {"LUMAQUIST_PROTOCOL=2026-07-28"}, input);
  EXPECT_EQ(
      stateless.out,
      R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],"capabilities":{"tools":{}},"resultType":"complete","ttlMs":3600000,"cacheScope":"public",)" +
          serverMeta + "}}\n" + R"({"jsonrpc":"2.0","id":2,"result":{)" + text +
          R"(,"resultType":"complete",)" + serverMeta + "}}\n" +
          R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: ping"}})"
          "\n"
          R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],"requested":"2027-01-01"}}})"
          "\n");
  // The handshake keeps working beside it.
  EXPECT_EQ(serve(service.url(), {"LUMAQUIST_PROTOCOL=2026-07-28"}, ping(5)).out, pong(5) + "\n");
}

TEST(Settings, ToolAnnotationsAndChoice) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string today = firstLine(serve(service.url(), {}, toolsList(1)).out);
  ASSERT_EQ(toolsOf(today).size(), 13u);
  struct Case {
    const char *name;
    std::vector<std::string> settings;
    std::vector<std::string> wantNames;
    bool wantAnnotations;
  };
  const std::vector<std::string> all = {
      "search_posts",      "get_post",        "search_comments",   "list_profiles", "get_profile",
      "get_profile_stats", "get_trending",    "analyze_sentiment", "get_volume",    "get_topics",
      "compare_profiles",  "semantic_search", "get_balance"};
  const Case cases[] = {
      {"annotations off", {"LUMAQUIST_TOOL_ANNOTATIONS=0"}, all, false},
      {"annotations on", {"LUMAQUIST_TOOL_ANNOTATIONS=1"}, all, true},
      {"chosen tools, in the catalogue's order",
       {"LUMAQUIST_TOOLS= get_balance , search_posts,get_balance"},
       {"search_posts", "get_balance"},
       false},
      {"chosen tools with annotations",
       {"LUMAQUIST_TOOLS=get_profile", "LUMAQUIST_TOOL_ANNOTATIONS=1"},
       {"get_profile"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = firstLine(serve(service.url(), c.settings, toolsList(1)).out);
    if (c.wantNames == all && !c.wantAnnotations) {
      EXPECT_EQ(line, today);
    }
    std::vector<std::string> names;
    for (const json::Value &tool : toolsOf(line)) {
      const json::Value::Object &members = tool.asObject();
      names.push_back(members.at("name").asString());
      EXPECT_EQ(members.count("title"), c.wantAnnotations ? 1u : 0u);
      EXPECT_EQ(members.count("annotations"), c.wantAnnotations ? 1u : 0u);
      if (!c.wantAnnotations) continue;
      // Every tool reads content anyone can write; only get_profile may change the service's
      // data (it may start a crawl).
      const json::Value::Object &hints = members.at("annotations").asObject();
      const bool crawls = names.back() == "get_profile";
      EXPECT_EQ(hints.at("title").asString(), members.at("title").asString());
      EXPECT_EQ(hints.at("readOnlyHint").asBool(), !crawls);
      EXPECT_FALSE(hints.at("destructiveHint").asBool());
      EXPECT_TRUE(hints.at("idempotentHint").asBool());
      EXPECT_TRUE(hints.at("openWorldHint").asBool());
    }
    EXPECT_EQ(names, c.wantNames);
  }
  // The members come after today's three, in this order.
  const std::string annotated =
      firstLine(serve(service.url(), {"LUMAQUIST_TOOL_ANNOTATIONS=1"}, toolsList(1)).out);
  EXPECT_NE(
      annotated.find(R"("inputSchema":{"properties":{},"type":"object"},"title":"Get balance",)"
                     R"("annotations":{"title":"Get balance","readOnlyHint":true,)"
                     R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":true}})"),
      std::string::npos);

  // A tool that is not chosen is unknown, and its call sends nothing.
  const ProcessResult r = serve(service.url(), {"LUMAQUIST_TOOLS=get_balance"},
                                call(1, "get_post", R"({"id":1})") + call(2, "get_balance", "{}"));
  const std::size_t newline = r.out.find('\n');
  EXPECT_EQ(textOf(r.out.substr(0, newline)),
            std::make_pair(
                std::string("Error: unknown tool: get_post (not offered: LUMAQUIST_TOOLS)"), true));
  EXPECT_EQ(textOf(r.out.substr(newline + 1)).first, "{}");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/v1/account/balance");
}

TEST(Settings, AnswerLayout) {
  std::string large = "[";
  for (int i = 0; i < 40000; ++i)
    large +=
        std::string(i ? " , " : "") + R"({ "n" : )" + std::to_string(i) + R"( , "s" : "<&>" })";
  large += " ]";
  std::string body;
  LoopbackServer service([&](const RecordedRequest &, Connection &c) { c.respond(200, body); });
  const auto laidOut = [](const std::string &text, bool compact) {
    std::string out;
    EXPECT_TRUE(compact ? json::appendCompact(out, text) : json::appendIndented(out, text));
    return out;
  };
  struct Case {
    const char *name;
    std::string layout; // "" for unset
    std::string body;
    std::string want;
  };
  const std::string small = R"( { "a" : [ 1.50 , "<b>" ] , "e" : { } } )";
  const Case cases[] = {
      {"indented by default", "", small,
       "{\n  \"a\": [\n    1.50,\n    \"\\u003cb\\u003e\"\n  ],\n  \"e\": {}\n}"},
      {"indented when asked", "indented", small,
       "{\n  \"a\": [\n    1.50,\n    \"\\u003cb\\u003e\"\n  ],\n  \"e\": {}\n}"},
      {"compact", "compact", small, R"({"a":[1.50,"\u003cb\u003e"],"e":{}})"},
      {"compact, a body laid out while written", "compact", large, laidOut(large, true)},
      {"not JSON stays as it came", "compact", "<html> { } </html>", "<html> { } </html>"},
      {"JSON and more stays as it came", "compact", "{} {}", "{} {}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    std::vector<std::string> settings;
    if (!c.layout.empty()) settings.push_back("LUMAQUIST_ANSWER_LAYOUT=" + c.layout);
    const ProcessResult r = serve(service.url(), settings, call(1, "get_balance", "{}"));
    EXPECT_EQ(textOf(firstLine(r.out)), std::make_pair(c.want, false));
  }
}

TEST(Settings, AnswerLimit) {
  // A string of `n` x's indents to the text ["\n  \"x...\"\n]": n + 12 bytes as it stands
  // escaped in the line.
  const auto stringOf = [](std::size_t n) { return "[\"" + std::string(n, 'x') + "\"]"; };
  std::string body;
  int status = 200;
  std::atomic<std::size_t> streamed{0};
  LoopbackServer service([&](const RecordedRequest &r, Connection &c) {
    if (r.target != "/v1/posts") return c.respond(status, body);
    // 200 MB of a list, sent until the client hangs up.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 200000001\r\n\r\n[");
    const std::string piece(1 << 16, '1');
    std::string ones;
    for (std::size_t i = 0; i < piece.size() / 2; ++i)
      ones += "1,";
    for (std::size_t sent = 1; sent < 200000000 && c.write(ones); sent += ones.size())
      streamed = sent;
  });
  const std::string tooLarge =
      "Error: read response: answer text larger than the 10000000-byte limit of "
      "LUMAQUIST_MAX_ANSWER_BYTES";
  struct Case {
    const char *name;
    std::string limit; // "" for the default
    int status;
    std::string body;
    std::string wantPrefix;
    bool isError;
  };
  const Case cases[] = {
      {"12 MB is over the default limit", "", 200, stringOf(12'000'000),
       "Error: read response: answer text ", true},
      {"12 MB comes through a raised limit", "268435456", 200, stringOf(12'000'000), "[\n  \"xxx",
       false},
      {"a text of exactly the limit comes through", "2000", 200, stringOf(1988), "[\n  \"xxx",
       false},
      {"a text one byte over the limit", "2000", 200, stringOf(1989),
       "Error: read response: answer text of 2001 bytes is larger than the 2000-byte limit of "
       "LUMAQUIST_MAX_ANSWER_BYTES",
       true},
      {"an error answer over the limit", "2000", 500, std::string(3000, 'e'),
       "Error: read response: answer text of 3029 bytes is larger than the 2000-byte limit of "
       "LUMAQUIST_MAX_ANSWER_BYTES",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    status = c.status;
    std::vector<std::string> settings;
    if (!c.limit.empty()) settings.push_back("LUMAQUIST_MAX_ANSWER_BYTES=" + c.limit);
    const ProcessResult r = serve(service.url(), settings, call(1, "get_balance", "{}") + ping(2));
    const auto [text, isError] = textOf(firstLine(r.out));
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text.substr(0, 200);
    EXPECT_EQ(isError, c.isError);
    EXPECT_TRUE(r.out.ends_with("\n" + pong(2) + "\n")) << "the session lives on";
  }
  // Once the text is sure to pass the limit, the rest of the body is not received.
  const ProcessResult r = serve(service.url(), {}, call(1, "search_posts", "{}"));
  EXPECT_EQ(textOf(firstLine(r.out)), std::make_pair(tooLarge, true));
  EXPECT_LT(streamed, std::size_t{64} << 20) << "bytes sent before the client hung up";
}

TEST(Settings, TrustedAuthoritiesOfTheUsersOwn) {
  TLSServer server(TLSServer::Issuer::TestCA);
  struct Case {
    const char *name;
    std::vector<std::string> settings;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"the built-in roots do not know the test's authority",
       {},
       "Error: request failed: SSL certificate problem: unable to get local issuer certificate"},
      {"a PEM file of it", {"SSL_CERT_FILE=" + server.caFile()}, "{\n  \"secure\": true\n}"},
      {"a hashed folder of it", {"SSL_CERT_DIR=" + server.caDir()}, "{\n  \"secure\": true\n}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = serve(server.url(), c.settings, call(1, "get_balance", "{}"));
    EXPECT_TRUE(textOf(firstLine(r.out)).first.starts_with(c.wantPrefix)) << r.out;
  }
  EXPECT_EQ(server.served(), 2);
}

TEST(Settings, TimeoutAndCallLog) {
  // One service for every outcome a call can have, chosen by the post id.
  const int closedPort = closedLoopbackPort();
  LoopbackServer service([&](const RecordedRequest &r, Connection &c) {
    if (r.target == "/v1/posts/1") return c.respond(200, R"({"ok":true})");
    if (r.target == "/v1/posts/2") return c.respond(404, R"({"error":"not found"})");
    if (r.target == "/v1/posts/3") return stallWhileRunning(service, std::chrono::seconds(10));
    if (r.target == "/v1/posts/4")
      return c.respond(302, "",
                       "Location: http://127.0.0.1:" + std::to_string(closedPort) + "/\r\n");
    c.respond(200, "[\"" + std::string(2000, 'x') + "\"]"); // past the answer limit below
  });
  const std::string key = "sk-log-test-KEY";
  const std::vector<std::string> settings = {"LUMAQUIST_TIMEOUT_SECONDS=1", "LUMAQUIST_LOG=calls",
                                             "LUMAQUIST_MAX_ANSWER_BYTES=1000"};
  struct Case {
    std::string request;
    std::string wantLog; // after the time: "call id=... tool=... outcome=... bytes=N"
  };
  const Case cases[] = {
      {call(1, "get_post", R"({"id":1})"), R"(call id=1 tool="get_post" outcome=200 bytes=11)"},
      {call(2, "get_post", R"({"id":2})"), R"(call id=2 tool="get_post" outcome=404 bytes=21)"},
      {call(3, "get_post", R"({"id":3})"), R"(call id=3 tool="get_post" outcome=timeout bytes=0)"},
      {call(4, "get_post", R"({"id":4})"), R"(call id=4 tool="get_post" outcome=connect bytes=0)"},
      {call(5, "search_posts", R"({"keyword":"PERSONAL-DATA"})"),
       R"(call id=5 tool="search_posts" outcome=limit bytes=2004)"},
      {call(6, "get_post", R"({"id":0,"note":"PERSONAL-DATA"})"),
       R"(call id=6 tool="get_post" outcome=invalid bytes=0)"},
      {R"({"jsonrpc":"2.0","id":"x\ny","method":"tools/call","params":{"name":"no\nsuch"}})"
       "\n",
       R"(call id="x\ny" tool="no\nsuch" outcome=invalid bytes=0)"},
      {ping(8), ""},
  };
  std::string input;
  for (const Case &c : cases)
    input += c.request;
  const ProcessResult r = runServer(service.url(), input, settings, key);
  // The timeout names the limit that was set.
  const std::size_t third = r.out.find(R"({"jsonrpc":"2.0","id":3,)");
  ASSERT_NE(third, std::string::npos) << r.out;
  const std::string timedOut = textOf(firstLine(r.out.substr(third))).first;
  EXPECT_EQ(timedOut,
            "Error: request failed: Operation timed out after 1 s (LUMAQUIST_TIMEOUT_SECONDS)");
  std::vector<std::string> logLines;
  for (std::size_t start = 0; start < r.err.size();) {
    const std::size_t end = r.err.find('\n', start);
    logLines.push_back(r.err.substr(start, end - start));
    start = end + 1;
  }
  std::size_t line = 0;
  for (const Case &c : cases) {
    if (c.wantLog.empty()) continue;
    SCOPED_TRACE(c.wantLog);
    ASSERT_LT(line, logLines.size());
    const std::string &got = logLines[line++];
    // 2026-12-15T23:59:01.123Z, then the fields, then the milliseconds.
    ASSERT_GT(got.size(), 25u);
    EXPECT_EQ(got[4], '-');
    EXPECT_EQ(got.substr(23, 2), "Z ");
    EXPECT_EQ(got.substr(25, c.wantLog.size()), c.wantLog);
    EXPECT_TRUE(got.substr(25 + c.wantLog.size()).starts_with(" ms=")) << got;
  }
  EXPECT_EQ(line, logLines.size()) << r.err;
  EXPECT_EQ(r.err.find(key), std::string::npos);
  EXPECT_EQ(r.err.find("PERSONAL-DATA"), std::string::npos);

  // Unset, nothing reaches standard error; the answers are the same.
  const ProcessResult quiet =
      runServer(service.url(), call(1, "get_post", R"({"id":2})"), {"LUMAQUIST_LOG="}, key);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(textOf(firstLine(quiet.out)).first,
            R"(Error: API error (HTTP 404): {"error":"not found"})");

  // A call cancelled before its answer is logged as such by the loop that runs calls side by
  // side.
  const ProcessResult cancelled = runServer(
      service.url(),
      call(1, "get_post", R"({"id":3})") +
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
          "\n",
      {"LUMAQUIST_LOG=calls", "LUMAQUIST_PARALLEL_CALLS=2"}, key);
  EXPECT_EQ(cancelled.out, "");
  EXPECT_NE(cancelled.err.find(R"( call id=1 tool="get_post" outcome=cancelled bytes=0 ms=)"),
            std::string::npos)
      << cancelled.err;
}

TEST(Settings, CallLogNeverWaitsOnStandardError) {
  // A host that never reads standard error: the log lines fill its pipe, and every answer
  // still goes out, in order.
  std::string input, want;
  for (int id = 1; id <= 3000; ++id) {
    input += call(id, "get_post", "{}");
    want +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"result":{"content":[{"type":"text","text":"Error: id is required"}],"isError":true}})"
        "\n";
  }
  ProcessOptions options = serverOptions("http://127.0.0.1:9", {"LUMAQUIST_LOG=calls"});
  options.input = input;
  options.leaveErrorUnread = true;
  options.timeout = std::chrono::seconds(30);
  const ProcessResult r = runProcess(serverPath(), options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == want) << r.out.size() << " bytes of " << want.size();
}
