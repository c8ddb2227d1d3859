// The service's Retry-After on a 429 or 503: read and bounded, at the end of the error text the
// assistant reads, and over HTTP in the answer's own Retry-After; through the service client
// against servers on 127.0.0.1 and through the built server over its pipes and over HTTP.
#include "service/api_client.h"
#include "service/retry_after.h"
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/one_shot.h"
#include "support/remote_server.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace lumaquist;
using namespace lumaquist::test;
using namespace std::chrono;

namespace {

/// 2027-01-05, a Tuesday, at noon.
const sys_seconds kNoon = sys_days{year{2027} / January / 5} + hours{12};

} // namespace

// A table-driven check of readRetryAfter on its own, with no network. A taken value comes back
// between 1 and 86400 seconds: a shorter wait or a past date is raised to 1 and a longer one is
// cut to a day. Text that does not match a form exactly gives nothing, so a typo in a date is
// refused and not guessed at.
TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
  struct Case {
    const char *name;
    std::string value;
    std::optional<long> want; // seconds; none when it is not taken
    // The moment a date is measured from, passed in so that the date rows do not depend on the
    // clock. The row that sets it to 12:00:00.5 is 29.5 s short of 12:00:30 and wants 30, so a
    // part of a second must round up.
    system_clock::time_point now = kNoon;
  };
  // For dates, want is the distance from noon on 5 January 2027: 12:01:00 gives 60, and 7 January
  // is 172800 s away, so it is cut to 86400. A new date row needs the right day name, or it is
  // refused for that. 5 January 1978 was a Thursday, which is why the row with year 78 says so.
  const Case cases[] = {
      {"seconds", "30", 30},
      {"leading zeros", "0030", 30},
      {"zero is the shortest wait", "0", 1},
      {"a day", "86400", 86400},
      {"past a day", "86401", 86400},
      {"a hundred digits", std::string(100, '9'), 86400},
      {"empty", "", std::nullopt},
      {"a sign", "+5", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"a fraction", "1.5", std::nullopt},
      {"a unit", "30s", std::nullopt},
      {"a blank inside", "30 s", std::nullopt},
      {"a blank before (trimmed before it is read)", " 30", std::nullopt},
      {"words", "soon", std::nullopt},
      {"a line break", "30\r\nX-Injected: 1", std::nullopt},
      {"IMF-fixdate", "Tue, 05 Jan 2027 12:00:30 GMT", 30},
      {"IMF-fixdate, counted from a moment within a second", "Tue, 05 Jan 2027 12:00:30 GMT", 30,
       kNoon + milliseconds(500)},
      {"IMF-fixdate now", "Tue, 05 Jan 2027 12:00:00 GMT", 1},
      {"IMF-fixdate past", "Mon, 04 Jan 2027 12:00:00 GMT", 1},
      {"IMF-fixdate past a day", "Thu, 07 Jan 2027 12:00:00 GMT", 86400},
      {"IMF-fixdate with a leap second", "Tue, 05 Jan 2027 12:00:60 GMT", 60},
      {"IMF-fixdate of the wrong weekday", "Mon, 05 Jan 2027 12:00:30 GMT", std::nullopt},
      {"IMF-fixdate of a day that does not exist", "Sat, 30 Feb 2027 12:00:30 GMT", std::nullopt},
      {"IMF-fixdate at hour 24", "Tue, 05 Jan 2027 24:00:30 GMT", std::nullopt},
      {"IMF-fixdate in another zone", "Tue, 05 Jan 2027 12:00:30 UTC", std::nullopt},
      {"IMF-fixdate in lower case", "tue, 05 jan 2027 12:00:30 GMT", std::nullopt},
      {"IMF-fixdate with a one-digit day", "Tue, 5 Jan 2027 12:00:30 GMT", std::nullopt},
      {"IMF-fixdate with more after it", "Tue, 05 Jan 2027 12:00:30 GMT ", std::nullopt},
      {"RFC 850", "Tuesday, 05-Jan-27 12:01:00 GMT", 60},
      {"RFC 850 with a short day name", "Tue, 05-Jan-27 12:01:00 GMT", std::nullopt},
      // 2077 is 50 years ahead, still taken as such; 2078 is 1978.
      {"RFC 850, 50 years ahead", "Tuesday, 05-Jan-77 12:00:00 GMT", 86400},
      {"RFC 850, more than 50 years ahead", "Thursday, 05-Jan-78 12:00:00 GMT", 1},
      {"asctime", "Tue Jan  5 12:00:10 2027", 10},
      {"asctime with two digits", "Sun Jan 10 12:00:10 2027", 86400},
      {"asctime with a one-digit day unpadded", "Tue Jan 5 12:00:10 2027", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<seconds> got = service::readRetryAfter(c.value, c.now);
    // Stops the test on a mismatch, which makes it certain below that c.want holds a value
    // whenever got does. The rows after a failing one are not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
  // The blank at the front belongs to the clause, so it can be put straight after an error text.
  EXPECT_EQ(service::retryAfterClause(seconds{30}), " (retry after 30 s)");
}

TEST(RetryAfter, EndsTheErrorOfA429Or503) {
  const std::string body = R"({"error":"slow down"})";
  struct Case {
    const char *name;
    int status;
    std::string headers;
    // Empty when the message must end right after the body.
    std::string want; // after "API error (HTTP <status>): <body>"
  };
  // Get is given no moment to count from, so these dates lie far from any likely run: 1994 always
  // gives the shortest wait, 1 s, and 9999 the longest, 86400 s.
  const Case cases[] = {
      {"429 with seconds", 429, "Retry-After: 30\r\n", " (retry after 30 s)"},
      {"503 with seconds", 503, "Retry-After: 7\r\n", " (retry after 7 s)"},
      {"blanks around the value", 429, "Retry-After:   45  \r\n", " (retry after 45 s)"},
      {"the first of two lines", 429, "Retry-After: 30\r\nRetry-After: 60\r\n",
       " (retry after 30 s)"},
      {"the name in any case", 429, "retry-after: 3\r\n", " (retry after 3 s)"},
      {"capped at a day", 503, "Retry-After: 999999999999\r\n", " (retry after 86400 s)"},
      {"a date long past", 503, "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       " (retry after 1 s)"},
      {"a date far ahead", 429, "Retry-After: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
       " (retry after 86400 s)"},
      {"words are not passed on", 429, "Retry-After: in a while, <b>maybe</b>\r\n", ""},
      {"no Retry-After", 429, "", ""},
      {"a 500 has no wait", 500, "Retry-After: 30\r\n", ""},
      {"a 404 has no wait", 404, "Retry-After: 30\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server. The handler refers to c and body instead of copying them,
    // which holds because the server is gone before either of them is.
    LoopbackServer server([&](const RecordedRequest &, Connection &conn) {
      conn.respond(c.status, body, c.headers);
    });
    const service::APIClient client = service::NewAPIClient(server.url(), "k");
    const Expected<Buffer> answer = Get(client, "/v1/x", {});
    ASSERT_FALSE(answer);
    // Compares the whole message, so the body must come through unchanged and nothing may follow
    // the clause. In the row with words this also shows that none of the header's text leaks into
    // the error.
    EXPECT_EQ(answer.error().message(),
              "API error (HTTP " + std::to_string(c.status) + "): " + body + c.want);
  }
}

namespace {

/// A service whose get_post answers depend on the id: 1 a 429 asking 5 s, 2 a 503 asking 20 s,
/// 3 a 500 with a Retry-After that means nothing, anything else 200.
LoopbackServer::Handler waitingService() {
  // The handler captures nothing and keeps no count, so a post's answer is the same however often,
  // and in whatever order, the calls arrive.
  return [](const RecordedRequest &r, Connection &c) {
    if (r.target == "/v1/posts/1")
      c.respond(429, R"({"error":"rate limit exceeded"})", "Retry-After: 5\r\n");
    else if (r.target == "/v1/posts/2")
      c.respond(503, R"({"error":"busy"})", "Retry-After: 20\r\n");
    else if (r.target == "/v1/posts/3")
      c.respond(500, R"({"error":"oops"})", "Retry-After: 30\r\n");
    else
      c.respond(200, R"({"ok":true})");
  };
}

// The id serves twice, as the id of the JSON-RPC request and as the post asked for, so an answer
// with id 2 must tell of the 503.
std::string getPost(int id) {
  return call(id, "get_post", R"({"id":)" + std::to_string(id) + "}");
}

} // namespace

// Sends four calls in one run and compares the output byte for byte, so a further field for the
// wait, a stray line or answers out of order would fail it.
TEST(RetryAfter, StandardOutputCarriesTheTextAlone) {
  LoopbackServer service(waitingService());
  const ProcessResult r =
      runServer(service.url(), getPost(1) + getPost(2) + getPost(3) + getPost(4));
  ASSERT_EQ(r.status, 0) << r.err;
  // A failure's body stays as the service sent it, with its quotes escaped inside the JSON string.
  // The success is indented by two blanks and has no isError.
  const std::string want =
      R"j({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Error: API error (HTTP 429): {\"error\":\"rate limit exceeded\"} (retry after 5 s)"}],"isError":true}})j"
      "\n"
      R"j({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Error: API error (HTTP 503): {\"error\":\"busy\"} (retry after 20 s)"}],"isError":true}})j"
      "\n"
      R"j({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Error: API error (HTTP 500): {\"error\":\"oops\"}"}],"isError":true}})j"
      "\n"
      R"j({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\n  \"ok\": true\n}"}]}})j"
      "\n";
  EXPECT_EQ(r.out, want);
}

TEST(RetryAfter, RemoteAnswerCarriesTheLongestWait) {
  LoopbackServer service(waitingService());
  // Declared after the service it calls, so it is destroyed first.
  RemoteServer server(service.url(), {"LUMAQUIST_PARALLEL_CALLS=4"});
  ASSERT_TRUE(server.ready());
  // Joins calls into one JSON array: ids 3 and 4 give "[", the first call, a comma, the second
  // call and "]".
  const auto batchOf = [](std::initializer_list<int> ids) {
    std::string body = "[";
    for (const int id : ids) {
      std::string line = getPost(id);
      // Takes off the line end that separates calls on standard input. It removes exactly one
      // character, so a call without a line end would lose its closing brace.
      line.pop_back();
      // The body is longer than the opening bracket only once a call is in it, so no comma comes
      // before the first.
      body += (body.size() > 1 ? "," : "") + line;
    }
    return body + "]";
  };
  struct Case {
    const char *name;
    std::string body;
    std::string wantRetryAfter; // "" for none
  };
  // In the batch of 1, 2 and 4 the waits are 5 s, 20 s and none. The longest sits in the middle,
  // so taking the first or the last would not pass.
  const Case cases[] = {
      {"a 429", getPost(1), "5"},
      {"a 503", getPost(2), "20"},
      {"a 500's Retry-After is not passed on", getPost(3), ""},
      {"a success", getPost(4), ""},
      {"a batch: the longest", batchOf({1, 2, 4}), "20"},
      {"a batch without a wait", batchOf({3, 4}), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client = server.client();
    // The version header names a protocol revision that has batches, which the last two rows need.
    const auto res =
        client.Post("/mcp", {{"MCP-Protocol-Version", "2025-03-26"}}, c.body, "application/json");
    ASSERT_TRUE(res);
    // The tool's failure is the result's to tell: the status stays 200.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Retry-After"), c.wantRetryAfter);
    // get_header_value gives an empty string for a missing header too, so only the count tells a
    // missing header from an empty one. It also shows that a batch gets one header and not one for
    // each failed call.
    EXPECT_EQ(res->get_header_value_count("Retry-After"), c.wantRetryAfter.empty() ? 0u : 1u);
  }
  // And the text is the same as over standard input.
  const auto res = server.client().Post("/mcp", getPost(1), "application/json");
  ASSERT_TRUE(res);
  // The quotes are plain here, unlike in the expected standard output, because textOf gives the
  // text after the JSON is decoded.
  EXPECT_EQ(
      textOf(res->body),
      std::make_pair(
          std::string(
              R"(Error: API error (HTTP 429): {"error":"rate limit exceeded"} (retry after 5 s))"),
          true));
  server.stop();
}
