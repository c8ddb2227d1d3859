// The holes of the HTTP front, closed, through the built server and real clients on 127.0.0.1:
// X-Forwarded-For of several lines, bytes a token or key may not hold, the second stop signal,
// /metrics behind checked credentials only, and the path logged as sent.
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/raw_exchange.h"
#include "support/remote_server.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

/// A file holding `text` in the temporary folder: its path.
std::string fileWith(const std::string &text) {
  return temporaryFileWith(text, "lumaquist-front");
}

/// A message as one line without its line feed, for a request body.
std::string stripped(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

const std::string kToken = "tok-3f9a-first-long";

} // namespace

TEST(FrontHoles, ReadsForwardedForAsOneListOfAllItsLines) {
  // A proxy that adds its own X-Forwarded-For line puts the address it saw after the line the
  // client wrote: the client's own line can never stand for its address.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    std::string wantPeer;
  };
  const Case cases[] = {
      {"a forged first line, the proxy's second", {"198.51.100.9", "203.0.113.7"}, "203.0.113.7"},
      {"a forged list, the proxy's line last",
       {"198.51.100.9, 10.9.9.9", "203.0.113.7"},
       "203.0.113.7"},
      {"the proxy's line, then a trusted hop", {"203.0.113.7", "127.0.0.5"}, "203.0.113.7"},
      {"one line", {"203.0.113.8"}, "203.0.113.8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TRUSTED_PROXIES=127.0.0.0/8"});
    ASSERT_TRUE(server.ready());
    httplib::Client client = server.client();
    httplib::Headers headers;
    for (const std::string &line : c.lines)
      headers.emplace("X-Forwarded-For", line);
    const auto res = client.Post("/mcp", headers, pingText(1), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    server.signal(SIGTERM);
    const ProcessResult r = server.finish();
    EXPECT_NE(r.err.find("http peer=" + c.wantPeer + " client=- request="), std::string::npos)
        << r.err;
  }
}

TEST(FrontHoles, RefusesTokensAndKeysWithBytesAHeaderMayNotCarry) {
  // Whatever the client's bytes after a NUL or a control byte, the credential is refused whole
  // (401) and the service hears nothing: no key is ever cut short and sent on.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string tokens = fileWith(kToken + "\n");
  struct Case {
    const char *name;
    std::string auth; ///< the setting that picks the mode
    std::string credential;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a NUL inside a token", "LUMAQUIST_HTTP_TOKENS_FILE=" + tokens, kToken + "\0junk"s},
      {"a NUL at a token's end", "LUMAQUIST_HTTP_TOKENS_FILE=" + tokens, kToken + "\0"s},
      {"a control byte in a token", "LUMAQUIST_HTTP_TOKENS_FILE=" + tokens, kToken + "\x01junk"},
      {"DEL in a token", "LUMAQUIST_HTTP_TOKENS_FILE=" + tokens, kToken + "\x7f"},
      {"a NUL inside a key", "LUMAQUIST_HTTP_AUTH=service-key", "KEY-1234\0junk"s},
      {"a control byte in a key", "LUMAQUIST_HTTP_AUTH=service-key", "KEY-1234\x1bjunk"},
      {"a byte past ASCII in a key", "LUMAQUIST_HTTP_AUTH=service-key", "KEY-1234\xc3\xa9"},
  };
  const std::string body = stripped(call(1, "get_balance", "{}"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServer server(service.url(), {c.auth});
    ASSERT_TRUE(server.ready());
    const std::string answer = exchangeRaw(
        server.port(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nAccept: application/json\r\n"
                       "Authorization: Bearer " +
                           c.credential + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
    server.signal(SIGTERM);
    const ProcessResult r = server.finish();
    EXPECT_NE(r.err.find("status=401 reason=malformed"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(FrontHoles, ASecondStopSignalDuringACallEndsCleanly) {
  // The second signal ends the process at once: the held request is closed, not left
  // suspended, and the status says which signal ended it.
  struct Case {
    int first, second, wantStatus;
  };
  const Case cases[] = {{SIGTERM, SIGTERM, 128 + SIGTERM},
                        {SIGTERM, SIGINT, 128 + SIGINT},
                        {SIGINT, SIGINT, 128 + SIGINT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    std::atomic<bool> done{false};
    LoopbackServer service([&](const RecordedRequest &, Connection &) {
      eventually(std::chrono::seconds(20), [&] { return done.load(); });
    });
    RemoteServer server(service.url(), {"LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS=5"});
    ASSERT_TRUE(server.ready());
    auto answer = std::async(std::launch::async, [&] {
      httplib::Client client = server.client();
      return client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
    });
    ASSERT_TRUE(
        eventually(std::chrono::seconds(10), [&] { return service.requests().size() == 1; }));
    server.signal(c.first);
    ASSERT_TRUE(eventually(std::chrono::seconds(5), [&] {
      httplib::Client probe = server.client();
      const auto health = probe.Get("/healthz");
      return health && health->status == 503;
    }));
    server.signal(c.second);
    const ProcessResult r = server.finish();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_EQ(r.err.find("Fatal error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("drain: a second signal: stopping now"), std::string::npos) << r.err;
    answer.wait();
    done = true;
  }
}

TEST(FrontHoles, LogsThePathAsSent) {
  // The access line shows the request target as the client wrote it: a percent-encoded blank
  // or field never becomes one, and a query stays; routing still reads the decoded path.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_LOG=health"});
  ASSERT_TRUE(server.ready());
  struct Case {
    std::string target;
    int wantStatus;
  };
  const Case cases[] = {
      {"/x%20status=200%20client=alice%20x=", 404},
      {"/x%0astatus=200", 404},
      {"/healthz?probe=1", 200},
      {"/health%7a", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer =
        exchangeRaw(server.port(), "GET " + c.target +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.wantStatus) + " ")) << answer;
  }
  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  for (const Case &c : cases)
    EXPECT_NE(r.err.find("method=\"GET\" path=\"" + c.target +
                         "\" status=" + std::to_string(c.wantStatus)),
              std::string::npos)
        << c.target << "\n"
        << r.err;
  EXPECT_EQ(r.err.find(" client=alice"), std::string::npos) << r.err;
}

TEST(FrontHoles, ServesNoMetricsForAServiceKey) {
  // In service-key mode any bearer is a "key" until the service says otherwise: /metrics on the
  // main listener answers none of them, whatever the method, and names where it is served.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_AUTH=service-key"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  for (const httplib::Headers &headers :
       {httplib::Headers{{"Authorization", "Bearer x"}}, httplib::Headers{}}) {
    const auto res = client.Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_NE(res->body.find("LUMAQUIST_HTTP_METRICS_LISTEN"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("lumaquist_"), std::string::npos) << res->body;
  }
  const auto posted = client.Post("/metrics", {{"Authorization", "Bearer x"}}, "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 404);
  EXPECT_TRUE(service.requests().empty());
}

TEST(FrontHoles, ServesMetricsAloneAtTheMetricsListener) {
  // LUMAQUIST_HTTP_METRICS_LISTEN serves /metrics and nothing else, to anyone or to the holders
  // of its own tokens; neither listener takes the other's tokens.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string callers = fileWith(kToken + "\n");
  const std::string scrapers = fileWith("scraper tok-scrape-only-0001\n");
  struct Case {
    const char *name;
    std::vector<std::string> settings;
    std::string metricsBearer; ///< "" for none
    int wantMetrics;
  };
  const Case cases[] = {
      {"open, without a tokens file", {"LUMAQUIST_HTTP_AUTH=service-key"}, "", 200},
      {"its own token",
       {"LUMAQUIST_HTTP_METRICS_TOKENS_FILE=" + scrapers},
       "tok-scrape-only-0001",
       200},
      {"no token", {"LUMAQUIST_HTTP_METRICS_TOKENS_FILE=" + scrapers}, "", 401},
      {"a caller's token",
       {"LUMAQUIST_HTTP_TOKENS_FILE=" + callers, "LUMAQUIST_HTTP_METRICS_TOKENS_FILE=" + scrapers},
       kToken,
       401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int metricsPort = closedLoopbackPort();
    std::vector<std::string> settings = c.settings;
    settings.push_back("LUMAQUIST_HTTP_METRICS_LISTEN=127.0.0.1:" + std::to_string(metricsPort));
    RemoteServer server(service.url(), settings);
    ASSERT_TRUE(server.ready());
    httplib::Client metrics("127.0.0.1", metricsPort);
    httplib::Headers headers;
    if (!c.metricsBearer.empty()) headers.emplace("Authorization", "Bearer " + c.metricsBearer);
    const auto scrape = metrics.Get("/metrics", headers);
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, c.wantMetrics) << scrape->body;
    if (c.wantMetrics == 200) {
      EXPECT_NE(scrape->body.find("lumaquist_build_info"), std::string::npos) << scrape->body;
    }
    // Nothing but /metrics there: no tool can be called through it.
    const auto posted =
        metrics.Post("/mcp", headers, stripped(call(1, "get_balance", "{}")), "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 404);
    // The scraper's token calls nothing on the main listener either.
    if (c.settings.size() == 2) {
      httplib::Client client = server.client();
      const auto refused = client.Post("/mcp", {{"Authorization", "Bearer tok-scrape-only-0001"}},
                                       stripped(call(1, "get_balance", "{}")), "application/json");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
    }
    server.signal(SIGTERM);
    const ProcessResult r = server.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(FrontHoles, RefusesMetricsSettingsThatCannotWork) {
  struct Case {
    std::vector<std::string> settings;
    std::string wantError;
  };
  const Case cases[] = {
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_HTTP_METRICS_LISTEN=nowhere"},
       "Error: LUMAQUIST_HTTP_METRICS_LISTEN must be HOST:PORT"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_HTTP_METRICS_TOKENS_FILE=/tmp/x"},
       "Error: LUMAQUIST_HTTP_METRICS_TOKENS_FILE needs LUMAQUIST_HTTP_METRICS_LISTEN"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_HTTP_METRICS_LISTEN=127.0.0.1:0",
        "LUMAQUIST_HTTP_METRICS_TOKENS_FILE=/nonexistent/tokens"},
       "Error: LUMAQUIST_HTTP_METRICS_TOKENS_FILE: cannot read /nonexistent/tokens"},
      {{"LUMAQUIST_HTTP_METRICS_LISTEN=127.0.0.1:0"},
       "Error: LUMAQUIST_HTTP_METRICS_LISTEN needs LUMAQUIST_HTTP_LISTEN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wantError);
    const ProcessResult r =
        runProcess(serverPath(), serverOptions("http://127.0.0.1:9", c.settings));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.err.starts_with(c.wantError)) << r.err;
  }
}

TEST(FrontHoles, FindsANulWhereverTheAuthorizationLineStands) {
  // libmicrohttpd hides what follows a NUL on a header line: the NUL is found on the first line
  // of the head and on its last, after CRLF and bare LF line ends alike, and a token without
  // one is taken there, blanks after it and empty lines before the request included.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + fileWith(kToken + "\n")});
  ASSERT_TRUE(server.ready());
  const std::string body = pingText(1);
  using namespace std::string_literals;
  struct Case {
    const char *name;
    std::string credential;
    bool last;          ///< the Authorization line ends the head
    bool bareLF;        ///< lines end in LF alone
    std::string before; ///< empty lines before the request line
    int wantStatus;
  };
  const Case cases[] = {
      {"first line", kToken, false, false, "", 200},
      {"last line", kToken, true, false, "", 200},
      {"last line, bare LF", kToken, true, true, "", 200},
      {"last line, after empty lines", kToken, true, false, "\r\n\r\n", 200},
      {"blanks after it", kToken + " \t ", false, false, "", 200},
      {"a NUL and more, first line", kToken + "\0junk"s, false, false, "", 401},
      {"a NUL and more, last line", kToken + "\0x"s, true, false, "", 401},
      {"a NUL and more, bare LF", kToken + "\0x"s, true, true, "", 401},
      {"a NUL and more, after empty lines", kToken + "\0x"s, true, false, "\r\n", 401},
      {"a NUL at the end, last line", kToken + "\0"s, true, false, "", 401},
      {"a NUL then blanks", kToken + "\0   "s, false, false, "", 401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eol = c.bareLF ? "\n" : "\r\n";
    const std::string authorization = "Authorization: Bearer " + c.credential + eol;
    std::string request = c.before + "POST /mcp HTTP/1.1" + eol;
    if (!c.last) request += authorization;
    for (const std::string &line :
         {"Host: 127.0.0.1"s, "Content-Type: application/json"s, "Connection: close"s,
          "Content-Length: " + std::to_string(body.size())})
      request.append(line).append(eol);
    if (c.last) request += authorization;
    request.append(eol).append(body);
    const std::string answer = exchangeRaw(server.port(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.wantStatus) + " ")) << answer;
  }
  EXPECT_TRUE(service.requests().empty()); // a ping needs no service
}
