// Faults of the service and of the host, through the built server: every request still gets
// exactly one answer, in order, the server keeps serving, and nothing but protocol lines
// reaches standard output. Also: the API key never shows, and tool arguments cannot change
// the path, the query or the headers of what is sent.
#include "front/stdio/line_reader.h"
#include "support/gzip_maker.h"
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/subprocess.h"
#include "json/scanner.h"
#include "json/writer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

const std::string kKey = "sk-live-4f1c9a7e-SECRET";

ProcessResult serve(const std::string &baseURL, const std::string &input,
                    const std::vector<std::string> &extraEnv = {}, const std::string &key = kKey) {
  return runServer(baseURL, input, extraEnv, key);
}

/// A service that sends a request for `target` on to `path` at `elsewhere` (by the name
/// localhost, another host than the base URL's 127.0.0.1) with `status`, and answers {} to the
/// rest.
LoopbackServer::Handler redirecting(std::string target, int status, const LoopbackServer &elsewhere,
                                    const std::string &path) {
  const std::string location =
      "Location: http://localhost:" + std::to_string(elsewhere.port()) + path + "\r\n";
  return [target = std::move(target), status, location](const RecordedRequest &r, Connection &c) {
    if (r.target == target)
      c.respond(status, "", location);
    else
      c.respond(200, "{}");
  };
}

std::vector<std::string> lines(const std::string &out) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(out.substr(start) + "<no line feed>");
      break;
    }
    result.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

/// Runs ping, one tool call against `service`, ping, and checks the frame around the call.
std::pair<std::string, bool> callBetweenPings(const std::string &baseURL,
                                              const std::vector<std::string> &extraEnv = {}) {
  const ProcessResult r =
      serve(baseURL, ping(1) + call(2, "get_balance", "{}") + ping(3), extraEnv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto got = lines(r.out);
  EXPECT_EQ(got.size(), 3u) << r.out.substr(0, 500);
  if (got.size() != 3) return {"", false};
  EXPECT_EQ(got[0], pong(1));
  EXPECT_EQ(got[2], pong(3));
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  return textOf(got[1]);
}

/// The ways a call reaches the service: the two loops on standard input, and remote mode.
enum class Front { InOrder, SideBySide, Remote };

/// The text the assistant reads of one get_balance through `front`, and whether it is marked
/// as an error. On standard input the call comes between two pings that are answered as well.
std::pair<std::string, bool> callThrough(Front front, const std::string &baseURL) {
  if (front == Front::InOrder) return callBetweenPings(baseURL);
  if (front == Front::SideBySide) {
    const ProcessResult r = serve(baseURL, ping(1) + call(2, "get_balance", "{}") + ping(3),
                                  {"LUMAQUIST_PARALLEL_CALLS=2"});
    EXPECT_EQ(r.status, 0);
    const auto got = lines(r.out);
    EXPECT_EQ(got.size(), 3u) << r.out.substr(0, 500);
    for (const std::string &line : got)
      if (line.starts_with(R"({"jsonrpc":"2.0","id":2,)")) return textOf(line);
    return {"", false};
  }
  const int port = closedLoopbackPort();
  ProcessOptions options =
      serverOptions(baseURL, {"LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(port)}, kKey);
  ChildProcess server(serverPath(), options);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(40));
  if (!eventually(std::chrono::seconds(10), [&] { return bool(client.Get("/healthz")); }))
    return {"<remote mode did not start>", false};
  std::string body = call(2, "get_balance", "{}");
  body.pop_back();
  const httplib::Result res = client.Post("/mcp", body, "application/json");
  server.signal(SIGTERM);
  const ProcessResult r = server.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  if (!res) return {"<no HTTP answer>", false};
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.find(kKey), std::string::npos);
  return textOf(res->body);
}

} // namespace

TEST(ServiceFaults, EachGetsOneAnswerInOrder) {
  struct Case {
    const char *name;
    LoopbackServer::Handler handler;
    std::string wantPrefix; // of the text the assistant reads
    bool isError;
  };
  const std::string gzipBroken = [] {
    std::string g = gzipped(R"({"credits":1})");
    g[g.size() - 6] ^= 0x40;
    return g;
  }();
  const Case cases[] = {
      {"closed before any answer", [](const RecordedRequest &, Connection &c) { c.close(); },
       "Error: request failed: ", true},
      {"reset before any answer", [](const RecordedRequest &, Connection &c) { c.reset(); },
       "Error: request failed: ", true},
      {"reset in the middle of the body",
       [](const RecordedRequest &, Connection &c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":");
         c.reset();
       },
       "Error: read response: ", true},
      {"body trickling in",
       [](const RecordedRequest &, Connection &c) {
         const std::string body = R"({"slow":true})";
         c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
         for (char ch : body) {
           c.write(std::string(1, ch));
           std::this_thread::sleep_for(std::chrono::milliseconds(40));
         }
       },
       "{\n  \"slow\": true\n}", false},
      {"corrupt gzip",
       [&](const RecordedRequest &, Connection &c) {
         c.respond(200, gzipBroken, "Content-Encoding: gzip\r\n");
       },
       "Error: read response: gzip: ", true},
      {"redirect loop",
       [](const RecordedRequest &r, Connection &c) {
         c.respond(302, "", "Location: " + r.target + "\r\n");
       },
       "Error: request failed: stopped after 10 redirects", true},
      {"invalid UTF-8 and NUL bytes",
       [](const RecordedRequest &, Connection &c) {
         c.respond(200, std::string("\xff\x00\xfe ok", 6));
       },
       "\xEF\xBF\xBD", false},
      {"huge header",
       [](const RecordedRequest &, Connection &c) {
         c.write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(std::size_t{2} << 20, 'h') +
                 "\r\nContent-Length: 2\r\n\r\n{}");
       },
       "Error: request failed: ", true},
      {"not HTTP at all",
       [](const RecordedRequest &, Connection &c) {
         c.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
         c.close();
       },
       "Error: request failed: ", true},
      {"malformed status line",
       [](const RecordedRequest &, Connection &c) {
         c.write("HTTP/1.1 abc Nope\r\nContent-Length: 2\r\n\r\n{}");
         c.close();
       },
       "Error: request failed: ", true},
  };
  // Every fault the same through each front: the one-at-a-time loop, the loop of calls side
  // by side, and remote mode.
  for (const Front front : {Front::InOrder, Front::SideBySide, Front::Remote}) {
    SCOPED_TRACE(front == Front::InOrder      ? "in order"
                 : front == Front::SideBySide ? "side by side"
                                              : "remote");
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LoopbackServer service(c.handler);
      const auto [text, isError] = callThrough(front, service.url());
      EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text.substr(0, 300);
      EXPECT_EQ(isError, c.isError);
    }
    const auto [refused, isError] =
        callThrough(front, "http://127.0.0.1:" + std::to_string(closedLoopbackPort()));
    EXPECT_TRUE(refused.starts_with("Error: request failed: ")) << refused;
    EXPECT_TRUE(isError);
  }
}

TEST(ServiceFaults, HundredMegabyteBody) {
  const std::string body = "[\"" + std::string(std::size_t{100} << 20, 'x') + "\"]";
  LoopbackServer service([&](const RecordedRequest &, Connection &c) { c.respond(200, body); });
  const auto [text, isError] =
      callBetweenPings(service.url(), {"LUMAQUIST_MAX_ANSWER_BYTES=268435456"});
  EXPECT_FALSE(isError);
  EXPECT_EQ(text.size(), body.size() + 4); // "[\n  " and "\n]" in place of "[" and "]"
  EXPECT_TRUE(text.starts_with("[\n  \"xxx"));
  EXPECT_TRUE(text.ends_with("xxx\"\n]"));
}

TEST(SlowServiceFaults, SilentServiceTimesOutAfterThirtySeconds) {
  LoopbackServer service([&](const RecordedRequest &, Connection &) {
    stallWhileRunning(service, std::chrono::seconds(45));
  });
  const auto start = std::chrono::steady_clock::now();
  const auto [text, isError] = callBetweenPings(service.url());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(text.starts_with("Error: request failed: ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_TRUE(isError);
  EXPECT_GE(took, std::chrono::seconds(29));
  service.stop();
}

TEST(HostFaults, NestedBracketsFillingALine) {
  constexpr std::size_t kMax = stdio::kLineBufferSize - 1;
  const std::string brackets(kMax, '[');
  // Params start one level down: the deepest valid params are one level less than the limit.
  const std::size_t depth = json::kMaxDepth - 1;
  const std::string deepButValid = R"({"id":2,"method":"ping","params":)" +
                                   std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string tooDeep = R"({"id":3,"method":"ping","params":)" + std::string(depth + 1, '[') +
                              std::string(depth + 1, ']') + "}";
  const ProcessResult r =
      serve("http://127.0.0.1:9", brackets + "\n" + deepButValid + "\n" + tooDeep + "\n" + ping(4));
  EXPECT_EQ(r.out, kParseError + "\n" + pong(2) + "\n" + kParseError + "\n" + pong(4) + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(HostFaults, HundredThousandRequestsInOneStream) {
  std::string input, want;
  for (int i = 0; i < 100000; ++i) {
    input += ping(i);
    want += pong(i) + "\n";
  }
  const ProcessResult r = serve("http://127.0.0.1:9", input);
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);
  EXPECT_EQ(r.status, 0);
}

TEST(Secrets, KeyNeverShowsOnAnyPath) {
  LoopbackServer elsewhere(
      [](const RecordedRequest &, Connection &c) { c.respond(403, R"({"error":"who are you"})"); });
  LoopbackServer origin(redirecting("/v1/account/balance", 307, elsewhere, "/stolen"));
  LoopbackServer proxy(
      [](const RecordedRequest &, Connection &c) { c.respond(407, "proxy says no"); });
  const std::string input = call(1, "get_balance", "{}") + call(2, "get_post", R"({"id":1})");
  struct Case {
    const char *name;
    std::string baseURL;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"redirect to another host", origin.url(), {}},
      {"refusing https proxy", "https://svc.invalid", {"HTTPS_PROXY=" + proxy.url()}},
      {"unreachable proxy",
       "http://svc.invalid",
       {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(closedLoopbackPort())}},
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()), {}},
      {"unparsable base URL", "not a url", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = serve(c.baseURL, input, c.env);
    EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  }
  // The redirect to another host went there without the key.
  ASSERT_FALSE(elsewhere.requests().empty());
  for (const RecordedRequest &req : elsewhere.requests())
    EXPECT_FALSE(req.hasHeader("X-API-Key"));
  EXPECT_EQ(origin.requests().at(0).header("X-API-Key"), kKey);

  // A key that would break its header line is never sent, and never shown.
  const std::string badKey = "sk-line\r\nX-Injected: 1";
  const ProcessResult r = serve(origin.url(), call(1, "get_post", R"({"id":1})"), {}, badKey);
  EXPECT_NE(r.out.find("request failed: invalid header value for X-API-Key"), std::string::npos);
  EXPECT_EQ(r.out.find("sk-line"), std::string::npos);
  for (const RecordedRequest &req : origin.requests())
    EXPECT_FALSE(req.hasHeader("X-Injected"));
}

TEST(Secrets, ArgumentsCannotReshapeTheRequest) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::vector<std::string> names = {
      "../../v1/account/balance", "a?admin=1", "a#frag", "a%2Fb", "a\r\nX-Injected: 1",
      std::string("a\0b", 3),     "a b/./c"};
  std::string input;
  int id = 0;
  for (const std::string &name : names) {
    std::string quotedName;
    json::appendQuoted(quotedName, name);
    input += call(++id, "get_profile", R"({"platform":"x","name":)" + quotedName + "}");
    std::string stats = R"({"platform":)";
    stats.append(quotedName).append(R"(,"name":"y","days":)").append(quotedName).append("}");
    input += call(++id, "get_profile_stats", stats);
    input += call(++id, "search_posts", R"({"keyword":)" + quotedName + "}");
  }
  const ProcessResult r = serve(service.url(), input);
  EXPECT_EQ(lines(r.out).size(), static_cast<std::size_t>(id));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(id));
  for (const RecordedRequest &req : requests) {
    SCOPED_TRACE(req.target);
    EXPECT_FALSE(req.hasHeader("X-Injected"));
    EXPECT_EQ(req.target.find_first_of("#\r\n "), std::string::npos);
    EXPECT_EQ(req.target.find("/../"), std::string::npos);
    EXPECT_EQ(req.target.find("/./"), std::string::npos);
    const std::string path = req.target.substr(0, req.target.find('?'));
    const std::string query = req.target.find('?') == std::string::npos
                                  ? ""
                                  : req.target.substr(req.target.find('?') + 1);
    if (path.starts_with("/v1/profiles/")) {
      // platform and name stay one segment each, plus "stats" for the statistics.
      const auto segments = std::count(path.begin(), path.end(), '/');
      EXPECT_EQ(segments, path.ends_with("/stats") ? 5 : 4);
      EXPECT_TRUE(query.empty() ||
                  (query.starts_with("days=") && query.find('&') == std::string::npos));
    } else {
      EXPECT_EQ(path, "/v1/posts");
      EXPECT_TRUE(query.starts_with("keyword=") && query.find('&') == std::string::npos) << query;
    }
  }
}

TEST(Secrets, URLsInMessagesHideTheirCredentials) {
  // The user information of a URL is a secret: every message that repeats the URL shows "***".
  LoopbackServer redirecting([](const RecordedRequest &, Connection &c) {
    c.respond(302, "", "Location: http://user:s3cret@127.0.0.1:99999/x\r\n");
  });
  struct Case {
    const char *name;
    std::string baseURL;
    std::vector<std::string> env;
    std::string wantText;
  };
  const Case cases[] = {
      {"a base URL with an invalid port",
       "http://user:s3cret@127.0.0.1:99999",
       {},
       R"(Error: parse URL "http://***@127.0.0.1:99999/v1/account/balance": invalid port)"},
      {"a base URL without a scheme",
       "//user:s3cret@svc.invalid",
       {},
       R"(Error: parse URL "//***@svc.invalid/v1/account/balance": missing scheme)"},
      {"a redirect to such a URL",
       redirecting.url(),
       {},
       R"(Error: request failed: parse URL "http://***@127.0.0.1:99999/x": invalid port)"},
      {"a proxy URL in libcurl's own message",
       "https://svc.invalid",
       {"HTTPS_PROXY=xyz://user:s3cret@proxy.invalid:1"},
       "Error: request failed: HTTPS_PROXY: Unsupported proxy scheme for "
       "'xyz://***@proxy.invalid:1'"},
      {"a proxy that does not resolve, named by the variable that was read",
       "https://svc.invalid",
       {"https_proxy=http://user:s3cret@proxy.invalid:1"},
       "Error: request failed: https_proxy: Could not resolve proxy: proxy.invalid"},
      {"a proxy URL that is no URL",
       "https://svc.invalid",
       {"HTTPS_PROXY=http://user:s3cret@127.0.0.1:99999"},
       "Error: request failed: HTTPS_PROXY: Unsupported proxy syntax in "
       "'http://***@127.0.0.1:99999'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = serve(c.baseURL, call(1, "get_balance", "{}"), c.env);
    EXPECT_EQ(textOf(r.out.substr(0, r.out.find('\n'))), std::make_pair(c.wantText, true));
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  }
}

TEST(Secrets, CredentialsOfTheBaseURLGoToItsHostOnly) {
  // They go as HTTP Basic authorization to the base URL's host, as a URL with credentials
  // asks, and never along a redirect to another host.
  LoopbackServer elsewhere([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  LoopbackServer origin(redirecting("/v1/posts/1", 302, elsewhere, "/moved"));
  const std::string base = "http://user:s3cret@127.0.0.1:" + std::to_string(origin.port());
  const ProcessResult r =
      serve(base, call(1, "get_balance", "{}") + call(2, "get_post", R"({"id":1})"));
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  ASSERT_EQ(origin.requests().size(), 2u);
  for (const RecordedRequest &req : origin.requests())
    EXPECT_EQ(req.header("Authorization"), "Basic dXNlcjpzM2NyZXQ="); // user:s3cret
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].hasHeader("Authorization"));
  EXPECT_FALSE(elsewhere.requests()[0].hasHeader("X-API-Key"));
}
