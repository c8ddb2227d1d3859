// Tool calls through the built server over real pipes, against a recording service on
// 127.0.0.1: the exact response lines, and that nothing but protocol lines reaches stdout.
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/one_shot.h"
#include "support/parsed.h"
#include "support/subprocess.h"
#include "json/layout.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

const std::string kKey = "e2e-key-7f3a";

// The added slashes make every test that goes through here depend on the server trimming its base
// URL.
ProcessResult serveAgainst(const LoopbackServer &service, const std::string &input) {
  return runServer(service.url() + "///", input, {}, kKey);
}

// One answer is one line, hence the closing line feed. The isError member appears just for
// failures; a successful result has no such member rather than a false one.
std::string textResult(int id, const std::string &text, bool isError = false) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + test::quoted(text) + "}]" +
         (isError ? R"(,"isError":true)" : "") + "}}\n";
}

} // namespace

TEST(ToolCallsE2E, ShapesServiceAnswers) {
  const std::string nested =
      R"({"data":[{"id":1,"likes":1.50e3,"text":"caf\u00e9 <3"}],"meta":{}})";
  // The post id picks the kind of answer: JSON, a server error, no content, bytes that are not
  // UTF-8, and text that is not JSON. The fourth body is built with its length, 9, because it
  // holds a zero byte that would otherwise end the string after "bad\xff".
  LoopbackServer service([&](const RecordedRequest &r, Connection &c) {
    if (r.target == "/v1/posts/1")
      c.respond(200, nested);
    else if (r.target == "/v1/posts/2")
      c.respond(500, R"({"error":"internal"})");
    else if (r.target == "/v1/posts/3")
      c.respond(204, "");
    else if (r.target == "/v1/posts/4")
      c.respond(200, std::string("bad\xff\x00utf8", 9));
    else if (r.target == "/v1/posts/5")
      c.respond(200, "<html>gateway</html>");
    else
      c.respond(404, R"({"error":"not found"})");
  });
  // Call ids equal post ids, so answer n belongs to the n-th kind of response, and the whole batch
  // goes to one server process.
  const std::string input =
      call(1, "get_post", R"({"id":1})") + call(2, "get_post", R"({"id":2})") +
      call(3, "get_post", R"({"id":3})") + call(4, "get_post", R"({"id":4})") +
      call(5, "get_post", R"({"id":5})") + call(6, "get_post", R"({"id":6})");
  const ProcessResult r = serveAgainst(service, input);
  // In the first text the escapes are part of the text itself, so quoting it doubles their
  // backslashes on the line. The fourth line is spelled out because there the escapes belong to
  // the line: a single backslash, standing for the replacement character and the zero byte.
  const std::string want =
      textResult(1, "{\n  \"data\": [\n    {\n      \"id\": 1,\n      \"likes\": 1.50e3,\n"
                    "      \"text\": \"caf\\u00e9 \\u003c3\"\n    }\n  ],\n  \"meta\": {}\n}") +
      textResult(2, R"(Error: API error (HTTP 500): {"error":"internal"})", true) +
      textResult(3, "") +
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"bad\ufffd\u0000utf8"}]}})"
      "\n" +
      textResult(5, "<html>gateway</html>") +
      textResult(6, R"(Error: API error (HTTP 404): {"error":"not found"})", true);
  // Comparing the complete output also catches a stray line or answers out of order.
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Trailing slashes of the base URL are gone: the paths start right after the port.
  for (const RecordedRequest &req : service.requests())
    EXPECT_TRUE(req.target.starts_with("/v1/posts/"));
}

// Two kinds of failure are told apart. Params of the wrong shape give the protocol error -32602,
// while a well-formed call that cannot be carried out gives a normal result marked isError.
TEST(ToolCallsE2E, RejectsMalformedParams) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"
      "\n";
  struct Case {
    std::string params; // "" for absent
    std::string want;
  };
  // Null params and a null name both count as an empty tool name, so they end as an unknown tool
  // and not as invalid params. Member names of params match regardless of case: "NAME" and
  // "Arguments" still reach get_balance.
  const Case cases[] = {
      {"", invalid},
      {R"("")", invalid},
      {"[]", invalid},
      {R"("get_balance")", invalid},
      {"5", invalid},
      {"true", invalid},
      {R"({"name":5})", invalid},
      {R"({"name":{"x":1}})", invalid},
      {"null", textResult(1, "Error: unknown tool: ", true)},
      {R"({"name":null})", textResult(1, "Error: unknown tool: ", true)},
      {R"({"NAME":"get_balance","Arguments":null})", textResult(1, "{}")},
      {R"({"name":"get_balance","arguments":"x"})",
       textResult(1, "Error: invalid arguments: expected a JSON object, found a string", true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    // An empty string leaves the member out, which differs from params holding an empty JSON
    // string; "5" yields a line ending in ,"params":5}.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call")" +
                             (c.params.empty() ? "" : R"(,"params":)" + c.params) + "}\n";
    // Each case runs a fresh server process, while the recording service lives on through the
    // loop, so its count below covers the whole table.
    EXPECT_EQ(serveAgainst(service, line).out, c.want);
  }
  EXPECT_EQ(service.requests().size(), 1u); // only the get_balance call was sent
}

TEST(ToolCallsE2E, ListsToolsWithoutReadingParams) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  // The string "junk" would be invalid params for tools/call; listing has to ignore it.
  const ProcessResult r =
      serveAgainst(service, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":"junk"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                            "\n");
  const auto newline = r.out.find('\n');
  // The slicing below relies on both checks, so they stop the test when they fail.
  ASSERT_NE(newline, std::string::npos);
  ASSERT_TRUE(r.out.ends_with("\n"));
  // Both answers are the same list under their own ids: junk params change nothing.
  const json::Value first = parsedJSON(r.out.substr(0, newline));
  // The 2 stands for the line feed between the answers and the one at the end: for "A\nB\n" the
  // size is 4 and newline is 1, which leaves one character, "B".
  const json::Value second = parsedJSON(r.out.substr(newline + 1, r.out.size() - newline - 2));
  EXPECT_EQ(first.asObject().at("result").asObject().at("tools").asArray().size(), 13u);
  EXPECT_EQ(first.asObject().at("id").asNumber(), 1);
  EXPECT_EQ(second.asObject().at("id").asNumber(), 2);
  EXPECT_TRUE(first.asObject().at("result") == second.asObject().at("result"));
  // The list comes from the server itself, without asking the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(ToolCallsE2E, LargeBodiesStayExact) {
  // A few megabytes of nested JSON come back re-laid-out, in order with the calls around it.
  std::string big = "[";
  // Elements of about 20 bytes make roughly 2 MB of compact text, and the indentation adds more.
  // The running number shows a lost, repeated or swapped part.
  for (int i = 0; i < 100000; ++i)
    big += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + R"(,"s":"x"})";
  big += "]";
  LoopbackServer service([&](const RecordedRequest &r, Connection &c) {
    c.respond(200, r.target == "/v1/posts" ? big : "{}");
  });
  const ProcessResult r =
      serveAgainst(service, call(1, "get_balance", "{}") + call(2, "search_posts", "{}") +
                                call(3, "get_balance", "{}"));
  // The expected text comes from the library's own layout function, so this test is about size and
  // order; the layout itself is spelled out in ShapesServiceAnswers.
  std::string indented;
  ASSERT_TRUE(json::appendIndented(indented, big));
  EXPECT_EQ(r.out, textResult(1, "{}") + textResult(2, indented) + textResult(3, "{}"));
}
