// The service client against real servers on 127.0.0.1: what goes on the wire, how answers
// and failures map to results, redirects, proxies, compression and TLS verification.
#include "base/version.h"
#include "service/api_client.h"
#include "support/gzip_maker.h"
#include "support/loopback_server.h"
#include "support/one_shot.h"
#include "support/scoped_env.h"
#include "support/tls_server.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::service;
using lumaquist::test::closedLoopbackPort;
using lumaquist::test::Connection;
using lumaquist::test::Get;
using lumaquist::test::LoopbackServer;
using lumaquist::test::Post;
using lumaquist::test::RecordedRequest;

namespace {

const std::string kKey = "secret-key-123";

APIClient clientFor(const std::string &baseURL, ProxySettings proxies = {},
                    std::chrono::milliseconds timeout = kRequestTimeout,
                    const std::string &key = kKey) {
  return APIClient(baseURL, key, HTTPClient({timeout, std::move(proxies)}));
}

std::string messageOf(const Expected<Buffer> &result) {
  return result ? "ok: " + std::string(result->view()) : "error: " + result.error().message();
}

/// Answers 200 with a fixed body.
LoopbackServer::Handler okWith(const std::string &body) {
  return [body](const RecordedRequest &, Connection &c) { c.respond(200, body); };
}

} // namespace

TEST(APIClient, SendsGetExactlyAsJoined) {
  LoopbackServer server(okWith("{}"));
  const APIClient client = clientFor(server.url() + "/base");
  const Query query{{"keyword", "a b&c"}, {"date_from", "2024-01-01"}, {"empty", ""}};
  ASSERT_EQ(messageOf(Get(client, "/v1/profiles/x/a%2Fb/../c/./d", query)), "ok: {}");
  ASSERT_EQ(messageOf(Get(client, "/v1/account/balance", {{"a", ""}})), "ok: {}");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/base/v1/profiles/x/a%2Fb/../c/./d?date_from=2024-01-01&keyword=a+b%26c");
  EXPECT_EQ(requests[0].header("X-API-Key"), kKey);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("lumaquist-mcp/") + kProjectVersion);
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
  EXPECT_FALSE(requests[0].hasHeader("Content-Length"));
  EXPECT_EQ(requests[1].target, "/base/v1/account/balance");
  // One connection serves consecutive calls.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
}

TEST(APIClient, SendsPostWithLengthAndNoExpect) {
  LoopbackServer server(okWith(R"({"results":[]})"));
  const APIClient client = clientFor(server.url());
  const std::string large = R"({"query":")" + std::string(std::size_t{2} << 20, 'q') + R"("})";
  for (const std::string &body : {std::string(R"({"query":"x"})"), large}) {
    ASSERT_EQ(messageOf(Post(client, "/v1/search", json::RawJSON{body})), R"(ok: {"results":[]})");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest &r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/search");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-API-Key"), kKey);
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.hasHeader("Expect"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(requests[0].body, R"({"query":"x"})");
  EXPECT_EQ(requests[1].body, large);
}

TEST(APIClient, MapsStatusesToResults) {
  struct Case {
    const char *name;
    int status;
    std::string body;
    std::string extraHeaders;
    std::string want;
  };
  const Case cases[] = {
      {"200 with body", 200, R"({"a":1})", "", R"(ok: {"a":1})"},
      {"200 empty", 200, "", "", "ok: "},
      {"204", 204, "", "", "ok: "},
      {"399 is a success", 399, "odd", "", "ok: odd"},
      {"400", 400, "bad", "", "error: API error (HTTP 400): bad"},
      {"404 with JSON body", 404, R"({"error":"not found"})", "",
       R"(error: API error (HTTP 404): {"error":"not found"})"},
      {"500 with whole body", 500, std::string(100000, 'e'), "",
       "error: API error (HTTP 500): " + std::string(100000, 'e')},
      {"300 with Location is an answer", 300, "choices", "Location: /elsewhere\r\n", "ok: choices"},
      {"304 is an answer", 304, "", "Location: /elsewhere\r\n", "ok: "},
      {"302 without Location is an answer", 302, "moved?", "", "ok: moved?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest &, Connection &conn) {
      conn.respond(c.status, c.body, c.extraHeaders);
    });
    EXPECT_EQ(messageOf(Get(clientFor(server.url()), "/v1/x", {})), c.want);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(APIClient, FollowsRedirectsByCode) {
  struct Case {
    int status;
    bool post;
    std::string wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, false, "GET", false}, {302, false, "GET", false}, {303, false, "GET", false},
      {307, false, "GET", false}, {308, false, "GET", false}, {301, true, "GET", false},
      {302, true, "GET", false},  {303, true, "GET", false},  {307, true, "POST", true},
      {308, true, "POST", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.post ? " POST" : " GET"));
    LoopbackServer server([&](const RecordedRequest &r, Connection &conn) {
      if (r.target.starts_with("/dir/start"))
        conn.respond(c.status, "redirect body", "Location: next?x=1\r\n");
      else
        conn.respond(200, "final");
    });
    const APIClient client = clientFor(server.url());
    const auto result = c.post ? Post(client, "/dir/start", json::RawJSON{R"({"q":1})"})
                               : Get(client, "/dir/start", {});
    EXPECT_EQ(messageOf(result), "ok: final");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest &second = requests[1];
    EXPECT_EQ(second.target, "/dir/next?x=1"); // relative to the current URL
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.body, c.wantBody ? R"({"q":1})" : "");
    EXPECT_EQ(second.hasHeader("Content-Type"), c.wantBody);
    EXPECT_EQ(second.header("X-API-Key"), kKey); // same host and port
  }
}

TEST(APIClient, StopsAfterTenRedirects) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    LoopbackServer server([&](const RecordedRequest &r, Connection &conn) {
      const int n = std::stoi(r.target.substr(3));
      if (n < hops)
        conn.respond(302, "", "Location: /r/" + std::to_string(n + 1) + "\r\n");
      else
        conn.respond(200, "arrived");
    });
    const auto result = Get(clientFor(server.url()), "/r/0", {});
    if (hops == 10) {
      EXPECT_EQ(messageOf(result), "ok: arrived");
    } else {
      EXPECT_EQ(messageOf(result), "error: request failed: stopped after 10 redirects");
    }
    EXPECT_EQ(server.requests().size(), 11u);
  }
}

TEST(APIClient, SendsTheKeyOnlyToTheBaseHostAndPort) {
  LoopbackServer other([](const RecordedRequest &r, Connection &conn) {
    (void)r;
    conn.respond(200, "other");
  });
  LoopbackServer origin([&](const RecordedRequest &r, Connection &conn) {
    if (r.target == "/to-localhost")
      conn.respond(302, "",
                   "Location: http://LOCALHOST:" + std::to_string(other.port()) + "/x\r\n");
    else if (r.target == "/to-other-port")
      conn.respond(307, "", "Location: " + other.url() + "/y\r\n");
    else
      conn.respond(200, "origin");
  });
  // The bouncer sends every request home to where it came from.
  std::string home;
  LoopbackServer bouncer([&](const RecordedRequest &, Connection &conn) {
    conn.respond(302, "", "Location: " + home + "/home\r\n");
  });

  EXPECT_EQ(messageOf(Get(clientFor(origin.url()), "/to-localhost", {})), "ok: other");
  EXPECT_EQ(messageOf(Get(clientFor(origin.url()), "/to-other-port", {})), "ok: other");
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].hasHeader("X-API-Key")); // another host name, same address
  EXPECT_FALSE(seen[1].hasHeader("X-API-Key")); // same host, another port
  EXPECT_EQ(origin.requests()[0].header("X-API-Key"), kKey);

  // Each hop is judged on its own: away without the key, home again with it.
  LoopbackServer start([&](const RecordedRequest &r, Connection &conn) {
    if (r.target == "/go")
      conn.respond(302, "", "Location: " + bouncer.url() + "/away\r\n");
    else
      conn.respond(200, "home " + r.header("X-API-Key"));
  });
  home = start.url();
  EXPECT_EQ(messageOf(Get(clientFor(start.url()), "/go", {})), "ok: home " + kKey);
  EXPECT_FALSE(bouncer.requests().at(0).hasHeader("X-API-Key"));
}

TEST(APIClient, RefusesRedirectsToOtherSchemes) {
  for (const char *location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(location);
    LoopbackServer server([&](const RecordedRequest &, Connection &conn) {
      conn.respond(302, "", std::string("Location: ") + location + "\r\n");
    });
    const auto result = Get(clientFor(server.url()), "/v1/x", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("request failed: ")) << messageOf(result);
    EXPECT_EQ(result.error().message().find("root:"), std::string::npos);
  }
}

TEST(APIClient, ReportsURLAndTransportFailures) {
  struct Case {
    const char *name;
    std::string baseURL;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty base URL", "", "parse URL \"/v1/x\": missing scheme"},
      {"scheme-less base URL", "127.0.0.1:1", "parse URL \"127.0.0.1:1/v1/x\": missing scheme"},
      {"unsupported scheme", "ftp://127.0.0.1:1", "request failed: unsupported protocol scheme"},
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()),
       "request failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto get = Get(clientFor(c.baseURL), "/v1/x", {});
    const auto post = Post(clientFor(c.baseURL), "/v1/x", json::RawJSON{"{}"});
    for (const auto *result : {&get, &post}) {
      ASSERT_FALSE(*result);
      EXPECT_TRUE(result->error().message().starts_with(c.wantPrefix)) << result->error().message();
      // Transport failures wrap the client's error; URL errors are the parser's own.
      EXPECT_EQ(result->error().cause() != nullptr, c.wantPrefix.starts_with("request failed"));
    }
  }
}

TEST(APIClient, NeverSendsAKeyThatWouldBreakTheHeader) {
  LoopbackServer server(okWith("{}"));
  for (const std::string &key :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("abc\0def", 7)}) {
    const auto result = Get(clientFor(server.url(), {}, kRequestTimeout, key), "/v1/x", {});
    EXPECT_EQ(messageOf(result), "error: request failed: invalid header value for X-API-Key");
  }
  EXPECT_TRUE(server.requests().empty());
  // Surrounding blanks are kept; the server side trims them as HTTP says.
  EXPECT_TRUE(Get(clientFor(server.url(), {}, kRequestTimeout, "  padded  "), "/v1/x", {}));
  EXPECT_EQ(server.requests().at(0).header("X-API-Key"), "padded  ");
}

TEST(APIClient, NamesWhereAConnectionBroke) {
  struct Case {
    const char *name;
    LoopbackServer::Handler handler;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"before any answer", [](const RecordedRequest &, Connection &conn) { conn.reset(); },
       "request failed: "},
      {"in the middle of the body",
       [](const RecordedRequest &, Connection &conn) {
         conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         conn.reset();
       },
       "read response: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler);
    const auto result = Get(clientFor(server.url()), "/v1/x", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.wantPrefix)) << messageOf(result);
  }
}

TEST(APIClient, DecompressesGzipOnly) {
  const std::string text = R"({"posts":[)" + std::string(50000, ' ') + "]}";
  struct Case {
    const char *name;
    std::string body;
    std::string headers;
    std::string want;
  };
  std::string corrupt = lumaquist::test::gzipped(text);
  corrupt[corrupt.size() - 6] ^= 0x5A; // the trailer's checksum no longer matches
  const Case cases[] = {
      {"gzip", lumaquist::test::gzipped(text), "Content-Encoding: gzip\r\n", "ok: " + text},
      {"gzip in capitals", lumaquist::test::gzipped(text), "Content-Encoding: GZIP\r\n",
       "ok: " + text},
      {"other encodings pass through", "\x01\x02raw", "Content-Encoding: br\r\n",
       "ok: \x01\x02raw"},
      // The Content-Encoding lines are one list: identity entries drop out, gzip alone decodes.
      {"gzip, then identity on another line", lumaquist::test::gzipped(text),
       "Content-Encoding: gzip\r\nContent-Encoding: identity\r\n", "ok: " + text},
      {"identity, then gzip on another line", lumaquist::test::gzipped(text),
       "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", "ok: " + text},
      {"identity and gzip on one line", lumaquist::test::gzipped(text),
       "Content-Encoding: identity , gzip\r\n", "ok: " + text},
      {"identity alone", text, "Content-Encoding: identity\r\n", "ok: " + text},
      {"gzip twice passes through", lumaquist::test::gzipped(lumaquist::test::gzipped("x")),
       "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
       "ok: " + lumaquist::test::gzipped(lumaquist::test::gzipped("x"))},
      {"gzip and another coding pass through", lumaquist::test::gzipped("x"),
       "Content-Encoding: gzip, br\r\n", "ok: " + lumaquist::test::gzipped("x")},
      {"deflate passes through", "zz", "Content-Encoding: deflate\r\n", "ok: zz"},
      {"empty gzip body", "", "Content-Encoding: gzip\r\n", "ok: "},
      {"error bodies are decompressed too", lumaquist::test::gzipped("oops"),
       "Content-Encoding: gzip\r\n", "error: API error (HTTP 500): oops"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int status = std::string(c.name).starts_with("error") ? 500 : 200;
    LoopbackServer server([&](const RecordedRequest &, Connection &conn) {
      conn.respond(status, c.body, c.headers);
    });
    EXPECT_EQ(messageOf(Get(clientFor(server.url()), "/v1/x", {})), c.want);
  }
  LoopbackServer broken([&](const RecordedRequest &, Connection &conn) {
    conn.respond(200, corrupt, "Content-Encoding: gzip\r\n");
  });
  const auto result = Get(clientFor(broken.url()), "/v1/x", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("read response: gzip: ")) << messageOf(result);
}

TEST(APIClient, UsesTheProxyOfTheSchemeExceptForLoopback) {
  // The stand-in proxy answers requests itself, so svc.invalid is never resolved.
  LoopbackServer proxy([](const RecordedRequest &r, Connection &conn) {
    if (r.method == "CONNECT")
      conn.respond(403, "no tunnels here");
    else
      conn.respond(200, "via proxy");
  });
  const ProxySettings settings{proxy.url(), proxy.url(), ""};

  EXPECT_EQ(messageOf(Get(clientFor("http://svc.invalid:8080", settings), "/v1/x", {{"q", "1"}})),
            "ok: via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://svc.invalid:8080/v1/x?q=1");
  EXPECT_EQ(seen[0].header("X-API-Key"), kKey);

  // https goes through a tunnel; the proxy's refusal is not taken for the service's answer.
  const auto tunnelled = Get(clientFor("https://svc.invalid", settings), "/v1/x", {});
  ASSERT_FALSE(tunnelled);
  EXPECT_TRUE(tunnelled.error().message().starts_with("request failed: ")) << messageOf(tunnelled);
  seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, "svc.invalid:443");
  EXPECT_FALSE(seen[1].hasHeader("X-API-Key"));

  // Loopback is reached directly whatever the settings say.
  LoopbackServer direct(okWith("direct"));
  EXPECT_EQ(messageOf(Get(clientFor(direct.url(), settings), "/v1/x", {})), "ok: direct");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(APIClient, IgnoresLibcurlProxyVariables) {
  // Variables libcurl would read on its own (ALL_PROXY, lower-case http_proxy) play no part:
  // the settings passed in decide alone.
  LoopbackServer trap(okWith("trap"));
  LoopbackServer target(okWith("target"));
  const lumaquist::test::ScopedEnv all("ALL_PROXY", trap.url()), plain("http_proxy", trap.url());
  EXPECT_EQ(messageOf(Get(clientFor(target.url()), "/v1/x", {})), "ok: target");
  EXPECT_TRUE(trap.requests().empty());
}

TEST(APIClient, VerifiesCertificates) {
  lumaquist::test::TLSServer server(lumaquist::test::TLSServer::Issuer::Itself);
  const auto result = Get(clientFor(server.url()), "/v1/x", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("request failed: ")) << messageOf(result);
  EXPECT_EQ(result.error().message().find(kKey), std::string::npos);
  EXPECT_EQ(server.served(), 0);
}

TEST(APIClient, TimeLimitCoversTheWholeBody) {
  // A body that trickles in past the limit fails while reading; the limit here is short so
  // the test is quick (the 30-second limit itself has its own slow test).
  LoopbackServer server([&](const RecordedRequest &, Connection &conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100 && server.running(); ++i) {
      if (!conn.write("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      Get(clientFor(server.url(), {}, std::chrono::milliseconds(1000)), "/v1/x", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("read response: ")) << messageOf(result);
  EXPECT_LT(took, std::chrono::seconds(4));
  server.stop();
}

TEST(APIClient, TimeLimitSpansRedirects) {
  // Each hop waits 400 ms; with a 1-second limit the third hop runs out of time.
  LoopbackServer server([&](const RecordedRequest &r, Connection &conn) {
    lumaquist::test::stallWhileRunning(server, std::chrono::milliseconds(400));
    const int n = std::stoi(r.target.substr(3));
    conn.respond(302, "", "Location: /r/" + std::to_string(n + 1) + "\r\n");
  });
  const auto result = Get(clientFor(server.url(), {}, std::chrono::milliseconds(1000)), "/r/0", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("request failed: ")) << messageOf(result);
  EXPECT_LE(server.requests().size(), 3u);
  server.stop();
}

TEST(SlowAPIClient, GivesUpOnASilentServerAfterThirtySeconds) {
  LoopbackServer server([&](const RecordedRequest &, Connection &) {
    lumaquist::test::stallWhileRunning(server, std::chrono::seconds(40));
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = Get(NewAPIClient(server.url(), kKey), "/v1/x", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("request failed: ")) << messageOf(result);
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(35));
  server.stop();
}
