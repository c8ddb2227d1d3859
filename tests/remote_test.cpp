// Remote mode through the built server and a real HTTP client on 127.0.0.1: every status the
// transport answers, who may call (tokens, their rotation, the client's own service key), the
// answers' bytes, cancellation by closing the connection, the drain, and start-up refusals.
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/metrics_text.h"
#include "support/raw_exchange.h"
#include "support/remote_server.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

/// A tokens file in a fresh folder: the file's path.
std::string tokensFile(const std::string &text) {
  return temporaryFileWith(text, "lumaquist-tokens");
}

const std::string kToken = "tok-3f9a-first-long";
// The digest of "tok-hashed-2".
const std::string kHashedLine =
    "sha256:270f1c4972f60e9db032ca69ae4786153d1a7e072e75a078844ba767136f7c33";

httplib::Headers withToken(const std::string &token, httplib::Headers more = {}) {
  more.emplace("Authorization", "Bearer " + token);
  return more;
}

/// A TCP connection to 127.0.0.1:`port`; -1 when it could not be made.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// True when the server closes `fd` within `wait`.
bool closedByPeer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

/// Whether the server's peak memory says anything about its bounds: AddressSanitizer keeps freed
/// memory in quarantine, so under it peak memory grows with how much was ever freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRSSBoundsHold = false;
#else
constexpr bool kRSSBoundsHold = true;
#endif

/// The peak resident memory of process `pid`, in KiB.
long peakRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

std::string postText(const std::string &body, const std::string &extraHeaders = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// Raises this process's descriptor limit to 8,192 where the hard limit allows; true when at
/// least 4,096 are available, enough for a few thousand connections.
bool raiseDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= 4096u;
}

std::string stripped(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

} // namespace

TEST(Remote, AnswersEveryStatusOfTheTransport) {
  LoopbackServer service(
      [](const RecordedRequest &, Connection &c) { c.respond(200, R"({"a":1})"); });
  RemoteServer server(
      service.url(),
      {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile("# team A\r\n" + kToken + "\r\n" + kHashedLine +
                                                  "\n  # ci\nXy9#Qm2pL7vR4tK8\n"),
       "LUMAQUIST_HTTP_ORIGINS=https://app.example", "LUMAQUIST_HTTP_MAX_BATCH=3"});
  ASSERT_TRUE(server.ready());
  const std::string ping1 = pingText(1);
  const std::string json = "application/json";
  struct Case {
    const char *name;
    std::string method, path;
    httplib::Headers headers;
    std::string body, contentType;
    int wantStatus;
    std::string wantBody; // "" for any
  };
  const Case cases[] = {
      {"no token", "POST", "/mcp", {}, ping1, json, 401, ""},
      {"a wrong token", "POST", "/mcp", withToken("tok-wrong"), ping1, json, 401, ""},
      {"a good token", "POST", "/mcp", withToken(kToken), ping1, json, 200, pong(1)},
      {"a token listed by its digest", "POST", "/mcp", withToken("tok-hashed-2"), ping1, json, 200,
       pong(1)},
      {"a token with # inside", "POST", "/mcp", withToken("Xy9#Qm2pL7vR4tK8"), ping1, json, 200,
       pong(1)},
      {"the part of it before #", "POST", "/mcp", withToken("Xy9"), ping1, json, 401, ""},
      {"an origin not listed", "POST", "/mcp",
       withToken(kToken, {{"Origin", "https://evil.example"}}), ping1, json, 403, ""},
      {"a listed origin", "POST", "/mcp", withToken(kToken, {{"Origin", "https://app.example"}}),
       ping1, json, 200, pong(1)},
      {"another host name, with a token (a proxy's public name)", "POST", "/mcp",
       withToken(kToken, {{"Host", "mcp.example"}}), ping1, json, 200, pong(1)},
      {"an Accept that refuses JSON by its weight", "POST", "/mcp",
       withToken(kToken, {{"Accept", "application/json;q=0, */*"}}), ping1, json, 406, ""},
      {"an Accept that weighs JSON low but above 0", "POST", "/mcp",
       withToken(kToken, {{"Accept", "text/html, application/json;q=0.1"}}), ping1, json, 200,
       pong(1)},
      {"a batch past the limit of 3", "POST", "/mcp", withToken(kToken),
       "[" + ping1 + "," + ping1 + "," + ping1 + "," + stripped(call(5, "get_balance", "{}")) + "]",
       json, 400,
       R"x({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch of 4 messages is larger than the limit of 3 (LUMAQUIST_HTTP_MAX_BATCH)"}})x"},
      {"another path", "POST", "/other", withToken(kToken), ping1, json, 404,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Not Found: the MCP endpoint is /mcp"}})"},
      {"GET of the endpoint", "GET", "/mcp", withToken(kToken), "", "", 405, ""},
      {"DELETE of the endpoint", "DELETE", "/mcp", withToken(kToken), "", "", 405, ""},
      {"an Accept without JSON", "POST", "/mcp", withToken(kToken, {{"Accept", "text/html"}}),
       ping1, json, 406, ""},
      {"an Accept with JSON", "POST", "/mcp",
       withToken(kToken, {{"Accept", "application/json, text/event-stream"}}), ping1, json, 200,
       pong(1)},
      {"not JSON's content type", "POST", "/mcp", withToken(kToken), ping1, "text/plain", 415, ""},
      {"an unknown protocol version", "POST", "/mcp",
       withToken(kToken, {{"MCP-Protocol-Version", "1999-01-01"}}), ping1, json, 400, ""},
      {"a body that is not JSON", "POST", "/mcp", withToken(kToken), "{nope", json, 400,
       kParseError},
      {"a notification", "POST", "/mcp", withToken(kToken),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json, 202, ""},
      {"a response", "POST", "/mcp", withToken(kToken), R"({"jsonrpc":"2.0","id":9,"result":{}})",
       json, 202, ""},
      {"a batch of an older revision", "POST", "/mcp", withToken(kToken),
       "[" + ping1 + "," + pingText(2) + "]", json, 200, "[" + pong(1) + "," + pong(2) + "]"},
      {"a batch of a revision without them", "POST", "/mcp",
       withToken(kToken, {{"MCP-Protocol-Version", "2025-06-18"}}), "[" + ping1 + "]", json, 400,
       ""},
      {"initialize with a known revision", "POST", "/mcp", withToken(kToken),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       json, 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"lumaquist","version":"1.0.0"},"capabilities":{"tools":{}}}})"},
      {"initialize with an unknown revision", "POST", "/mcp", withToken(kToken),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
       json, 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","serverInfo":{"name":"lumaquist","version":"1.0.0"},"capabilities":{"tools":{}}}})"},
      {"a tool call without initialize", "POST", "/mcp", withToken(kToken),
       stripped(call(4, "get_balance", "{}")), json, 200,
       stripped(runServer(service.url(), call(4, "get_balance", "{}")).out)},
      {"the health check needs no token", "GET", "/healthz", {}, "", "", 200, "ok\n"},
  };
  httplib::Client client = server.client();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    request.body = c.body;
    if (!c.contentType.empty()) request.set_header("Content-Type", c.contentType);
    const httplib::Result res = client.send(request);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.wantStatus);
    if (!c.wantBody.empty()) {
      EXPECT_EQ(res->body, c.wantBody);
    }
    if (c.wantStatus == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), R"(Bearer realm="lumaquist-mcp")");
    }
    if (c.wantStatus == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }
    if (c.wantStatus == 202) {
      EXPECT_EQ(res->body, "");
    }
    if (c.wantStatus == 401 || c.wantStatus == 403) {
      EXPECT_EQ(service.requests().size(), 1u) << "nothing reaches the service";
    }
  }
  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << "a token in the log";
}

/// A request of the stateless revision: `method` with `params` (an object's members, maybe
/// empty) and the _meta the revision asks for, naming `version`.
std::string statelessText(int id, const std::string &method, const std::string &params,
                          const std::string &version = "2026-07-28") {
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
                           R"(","io.modelcontextprotocol/clientCapabilities":{}})";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{)" + (params.empty() ? meta : params + "," + meta) + "}}";
}

/// The headers a stateless client sends with `method` (and `name`, for a tool call).
httplib::Headers statelessHeaders(const std::string &method, const std::string &name = "",
                                  const std::string &version = "2026-07-28") {
  httplib::Headers headers{{"MCP-Protocol-Version", version}, {"Mcp-Method", method}};
  if (!name.empty()) headers.emplace("Mcp-Name", name);
  return headers;
}

TEST(Remote, SpeaksTheStatelessRevisionBesideTheHandshake) {
  LoopbackServer service(
      [](const RecordedRequest &, Connection &c) { c.respond(200, R"({"a":1})"); });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  const std::string serverMeta =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"lumaquist","version":"1.0.0"}})";
  // The same call under the handshake rules: the stateless answer adds its envelope only.
  const std::string handshake =
      stripped(runServer(service.url(), call(4, "get_balance", "{}")).out);
  const std::string statelessAnswer = handshake.substr(0, handshake.size() - 2) +
                                      R"(,"resultType":"complete",)" + serverMeta + "}}";
  const std::string getBalance =
      statelessText(4, "tools/call", R"("name":"get_balance","arguments":{})");
  const auto refused = [](int code, const std::string &message, int id = 4) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
           std::to_string(code) + R"(,"message":")" + message + R"("}})";
  };
  const std::string supported =
      R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";
  struct Case {
    const char *name;
    httplib::Headers headers;
    std::string body;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"server/discover", statelessHeaders("server/discover"),
       statelessText(1, "server/discover", ""), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":)" + supported +
           R"(,"capabilities":{"tools":{}},"resultType":"complete","ttlMs":3600000,"cacheScope":"public",)" +
           serverMeta + "}}"},
      {"a tool call", statelessHeaders("tools/call", "get_balance"), getBalance, 200,
       statelessAnswer},
      {"a tool's name in Base64 and padded with spaces",
       statelessHeaders("tools/call", "  =?base64?Z2V0X2JhbGFuY2U=?=  "), getBalance, 200,
       statelessAnswer},
      {"Mcp-Name naming another tool", statelessHeaders("tools/call", "get_post"), getBalance, 400,
       refused(-32020, "Mcp-Name header does not match the name of the tool called")},
      {"Mcp-Name naming another tool than an empty name",
       statelessHeaders("tools/call", "get_post"),
       statelessText(4, "tools/call", R"("name":"","arguments":{})"), 400,
       refused(-32020, "Mcp-Name header does not match the name of the tool called")},
      {"Mcp-Name in broken Base64", statelessHeaders("tools/call", "=?base64?Z2V0*?="), getBalance,
       400, refused(-32020, "Mcp-Name header is not valid Base64")},
      {"no Mcp-Name", statelessHeaders("tools/call"), getBalance, 400,
       refused(-32020, "Missing Mcp-Name header")},
      {"Mcp-Method naming another method", statelessHeaders("tools/list"), getBalance, 400,
       refused(-32020, "Mcp-Method header does not match the method of the body")},
      {"Mcp-Method in another case", statelessHeaders("TOOLS/CALL", "get_balance"), getBalance, 400,
       refused(-32020, "Mcp-Method header does not match the method of the body")},
      {"no Mcp-Method",
       {{"MCP-Protocol-Version", "2026-07-28"}},
       getBalance,
       400,
       refused(-32020, "Missing Mcp-Method header")},
      {"no MCP-Protocol-Version",
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "get_balance"}},
       getBalance,
       400,
       refused(-32020, "Missing MCP-Protocol-Version header")},
      {"a header version other than _meta's", statelessHeaders("tools/list"),
       statelessText(4, "tools/list", "", "2027-01-01"), 400,
       refused(-32020, "MCP-Protocol-Version header does not match the protocol version in _meta")},
      {"a version not spoken here", statelessHeaders("tools/list", "", "2027-01-01"),
       statelessText(4, "tools/list", "", "2027-01-01"), 400,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":)" +
           supported + R"(,"requested":"2027-01-01"}}})"},
      {"no _meta", statelessHeaders("tools/list"),
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{}})", 400,
       refused(-32602, "Invalid params: _meta must carry io.modelcontextprotocol/protocolVersion "
                       "(a string) and io.modelcontextprotocol/clientCapabilities (an object)")},
      {"a _meta without the client's capabilities", statelessHeaders("tools/list"),
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       400,
       refused(-32602, "Invalid params: _meta must carry "
                       "io.modelcontextprotocol/clientCapabilities (an object)")},
      {"ping, which the revision removed", statelessHeaders("ping"), statelessText(4, "ping", ""),
       404, refused(-32601, "Method not found: ping")},
      {"initialize, likewise", statelessHeaders("initialize"), statelessText(4, "initialize", ""),
       404, refused(-32601, "Method not found: initialize")},
      {"logging/setLevel, likewise", statelessHeaders("logging/setLevel"),
       statelessText(4, "logging/setLevel", R"("level":"debug")"), 404,
       refused(-32601, "Method not found: logging/setLevel")},
      {"a stateless notification whose headers agree", statelessHeaders("notifications/cancelled"),
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202, ""},
      {"a stateless notification whose headers do not", statelessHeaders("tools/list"),
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32020,"message":"Mcp-Method header does not match the method of the body"}})"},
      {"a stateless request in a batch",
       {},
       "[" + pingText(1) + "," + statelessText(4, "tools/list", "") + "]",
       200,
       "[" + pong(1) + "," + refused(-32020, "Missing MCP-Protocol-Version header") + "]"},
      {"a batch under the stateless revision", statelessHeaders("tools/list"),
       "[" + statelessText(4, "tools/list", "") + "]", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batches are not part of protocol version 2026-07-28"}})"},
      {"server/discover without the revision",
       {},
       R"({"jsonrpc":"2.0","id":4,"method":"server/discover"})",
       200,
       refused(-32601, "Method not found: server/discover")},
      {"a handshake revision named in _meta",
       {},
       statelessText(1, "ping", "", "2025-11-25"),
       200,
       pong(1)},
      {"an unknown version without the revision's _meta",
       {{"MCP-Protocol-Version", "2027-01-01"}},
       pingText(1),
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Unsupported protocol version"}})"},
  };
  httplib::Client client = server.client();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result res = client.Post("/mcp", c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_EQ(res->body, c.wantBody);
  }
  // The handshake call that made the expected answer, then the two stateless calls that passed
  // their checks; a refused one never reaches the service.
  EXPECT_EQ(service.requests().size(), 3u);
  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  EXPECT_NE(r.err.find(" status=200 era=stateless rpc=\"tools/call\" tool=\"get_balance\" "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" status=400 era=handshake rpc=\"ping\" "), std::string::npos) << r.err;
}

TEST(Remote, StopsReadingABodyPastItsLimit) {
  // The answer comes as soon as the declared length passes 4 MiB, before the body is sent.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: 4194305\r\n\r\n{";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char answer[512] = {};
  const ssize_t got = read(fd, answer, sizeof answer - 1);
  close(fd);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST(Remote, ClientsBringTheirOwnServiceKey) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  // No LUMAQUIST_API_KEY of its own: serverOptions gives "k", so it is taken away here.
  ProcessOptions options = serverOptions(service.url(), {"LUMAQUIST_HTTP_AUTH=service-key"});
  const int port = closedLoopbackPort();
  options.env.erase(options.env.begin()); // LUMAQUIST_API_KEY
  options.env.push_back("LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(port));
  ChildProcess server(serverPath(), options);
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return bool(client.Get("/healthz")); }));
  const std::string body = stripped(call(1, "get_balance", "{}"));
  EXPECT_EQ(client.Post("/mcp", {}, body, "application/json")->status, 401);
  for (const std::string key : {"user-key-one", "user-key-two"}) {
    const auto res = client.Post("/mcp", withToken(key), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // A key that could not stand in a header line as it is goes nowhere.
  for (const std::string &bad :
       {std::string("user\tkey"), std::string("user\x01key"), std::string("user\x7fkey")}) {
    SCOPED_TRACE(bad);
    const std::string got =
        exchangeRaw(port, postText(body, "Authorization: Bearer " + bad + "\r\n"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  }
  const std::vector<RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-API-Key"), "user-key-one");
  EXPECT_EQ(seen[1].header("X-API-Key"), "user-key-two");
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  server.signal(SIGTERM);
  const ProcessResult r = server.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("user-key"), std::string::npos) << "a key in the log";
  // The client is named by the first 8 hexadecimal digits of its key's SHA-256.
  EXPECT_NE(r.err.find(" client=202a21bf "), std::string::npos) << r.err;
}

TEST(Remote, RotatesTokensOnHangUp) {
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string path = tokensFile("# team A\n" + kToken + "\n");
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + path});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  const auto status = [&](const std::string &token) {
    const auto res = client.Post("/mcp", withToken(token), pingText(1), "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(status(kToken), 200);
  const std::string second = "tok-second-0123456";
  std::ofstream(path) << second << "\n";
  server.signal(SIGHUP);
  EXPECT_TRUE(eventually(std::chrono::seconds(5), [&] { return status(second) == 200; }));
  EXPECT_EQ(status(kToken), 401);
  // A file with no token, or with a token too short to be safe, keeps the tokens in use.
  std::ofstream(path) << "# nobody\n";
  server.signal(SIGHUP);
  EXPECT_EQ(status(second), 200);
  std::ofstream(path) << "# team B\n" << second << "\nshort-secret\n";
  server.signal(SIGHUP);
  EXPECT_EQ(status(second), 200); // the log lines below show the reloads happened
  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  EXPECT_NE(r.err.find("tokens: kept the 1 tokens in use: " + path + " holds no token"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tokens: kept the 1 tokens in use: " + path +
                       " line 3: a token needs at least 16 characters"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("short-secret"), std::string::npos) << "a token in the log";
}

TEST(Remote, ClosingTheConnectionEndsItsCall) {
  std::promise<bool> hungUp;
  LoopbackServer service([&](const RecordedRequest &, Connection &c) {
    hungUp.set_value(c.peerClosed(std::chrono::seconds(15)));
  });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  {
    httplib::Client client = server.client();
    client.set_read_timeout(std::chrono::milliseconds(300));
    const auto res =
        client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
    EXPECT_FALSE(res) << "no answer while the service holds it";
  } // the client is gone
  auto future = hungUp.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(future.get()) << "the service saw the hang-up";
}

TEST(Remote, DrainsWithCallsInFlight) {
  // SIGTERM with a drain delay of 1 s and a call in flight: during the delay a new connection
  // hears 503 from /healthz and is closed after it; then the listener closes, and an idle
  // connection with it; the call is answered, closing its connection; exit 0.
  std::atomic<bool> release{false};
  LoopbackServer service([&](const RecordedRequest &, Connection &c) {
    eventually(std::chrono::seconds(15), [&] { return release.load(); });
    c.respond(200, R"({"late":true})");
  });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS=1"});
  ASSERT_TRUE(server.ready());
  const int idle = connectTo(server.port());
  ASSERT_GE(idle, 0);
  auto answer = std::async(std::launch::async, [&] {
    httplib::Client client = server.client();
    return client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
  });
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return service.requests().size() == 1; }));
  server.signal(SIGTERM);
  const std::string health = exchangeRaw(
      server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(health.starts_with("HTTP/1.1 503 ")) << health;
  EXPECT_NE(health.find("Connection: close"), std::string::npos) << health;
  EXPECT_TRUE(closedByPeer(idle, std::chrono::seconds(5)))
      << "an idle connection closes with the listener";
  close(idle);
  EXPECT_TRUE(eventually(std::chrono::seconds(5), [&] { return connectTo(server.port()) < 0; }))
      << "the listener closes after the delay";
  release = true;
  const httplib::Result res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("late"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  const ProcessResult r = server.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("drain: began on SIGTERM: 1 requests and 1 calls in progress; listener "
                       "closes in 1 s"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": 1 calls answered, 0 requests unanswered"), std::string::npos) << r.err;
}

TEST(Remote, ASecondStopSignalEndsAtOnce) {
  std::atomic<bool> done{false};
  LoopbackServer service([&](const RecordedRequest &, Connection &) {
    eventually(std::chrono::seconds(20), [&] { return done.load(); });
  });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  auto answer = std::async(std::launch::async, [&] {
    httplib::Client client = server.client();
    return client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
  });
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return service.requests().size() == 1; }));
  server.signal(SIGTERM);
  server.signal(SIGINT);
  const ProcessResult r = server.finish();
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.err.find("drain: a second signal: stopping now, 1 requests unanswered"),
            std::string::npos)
      << r.err;
  answer.wait();
  done = true;
}

TEST(Remote, RefusesToStartWhenItCannotServeSafely) {
  const int busyPort = closedLoopbackPort();
  httplib::Server busy;
  busy.bind_to_port("127.0.0.1", busyPort);
  struct Case {
    std::vector<std::string> settings;
    std::string wantErrStart;
  };
  const Case cases[] = {
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0"},
       "Error: LUMAQUIST_HTTP_LISTEN names an address other than loopback: set "
       "LUMAQUIST_HTTP_TOKENS_FILE or LUMAQUIST_HTTP_AUTH=service-key"},
      {{"LUMAQUIST_HTTP_LISTEN=localhost:80"}, "Error: LUMAQUIST_HTTP_LISTEN must be HOST:PORT"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:65536"}, "Error: LUMAQUIST_HTTP_LISTEN must be HOST:PORT"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(busyPort)},
       "Error: LUMAQUIST_HTTP_LISTEN: cannot listen on 127.0.0.1:" + std::to_string(busyPort) +
           ": "},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_HTTP_TOKENS_FILE=/nonexistent/tokens"},
       "Error: LUMAQUIST_HTTP_TOKENS_FILE: cannot read /nonexistent/tokens"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0",
        "LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile("# none\n")},
       "Error: LUMAQUIST_HTTP_TOKENS_FILE: "},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_HTTP_AUTH=yes"},
       "Error: LUMAQUIST_HTTP_AUTH must be service-key or oauth"},
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0", "LUMAQUIST_HTTP_AUTH=oauth",
        "LUMAQUIST_OAUTH_ISSUER=https://issuer.example"},
       "Error: LUMAQUIST_HTTP_AUTH=oauth needs LUMAQUIST_OAUTH_ISSUER and "
       "LUMAQUIST_OAUTH_RESOURCE"},
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0", "LUMAQUIST_HTTP_AUTH=oauth",
        "LUMAQUIST_OAUTH_ISSUER=http://issuer.example",
        "LUMAQUIST_OAUTH_RESOURCE=https://mcp.example/mcp"},
       "Error: LUMAQUIST_OAUTH_ISSUER must be an https URL (http only to a loopback address)"},
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0", "LUMAQUIST_HTTP_AUTH=oauth",
        "LUMAQUIST_OAUTH_ISSUER=https://issuer.example", "LUMAQUIST_OAUTH_RESOURCE=/mcp"},
       "Error: LUMAQUIST_OAUTH_RESOURCE must be this endpoint's public https URL"},
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0", "LUMAQUIST_HTTP_AUTH=oauth",
        "LUMAQUIST_OAUTH_ISSUER=https://issuer.example",
        "LUMAQUIST_OAUTH_RESOURCE=https://mcp.example/mcp", "LUMAQUIST_OAUTH_INTROSPECTION=1"},
       "Error: LUMAQUIST_OAUTH_INTROSPECTION=1 needs LUMAQUIST_OAUTH_CLIENT_ID and "
       "LUMAQUIST_OAUTH_CLIENT_SECRET_FILE"},
      {{"LUMAQUIST_HTTP_LISTEN=0.0.0.0:0", "LUMAQUIST_HTTP_AUTH=oauth",
        "LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile(kToken + "\n")},
       "Error: LUMAQUIST_HTTP_TOKENS_FILE and LUMAQUIST_HTTP_AUTH=oauth exclude each other"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0", "LUMAQUIST_OAUTH_SCOPES=a,b\"c"},
       "Error: LUMAQUIST_OAUTH_SCOPES must list scopes"},
      {{"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0",
        "LUMAQUIST_OAUTH_CLIENT_SECRET_FILE=/nonexistent/secret"},
       "Error: LUMAQUIST_OAUTH_CLIENT_SECRET_FILE names a file that cannot be read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings.front());
    ProcessOptions options = serverOptions("http://127.0.0.1:9", c.settings);
    const ProcessResult r = runProcess(serverPath(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.wantErrStart)) << r.err;
  }
}

TEST(Remote, HoldsItsOwnAgainstIdleAndGreedyClients) {
  // A thousand idle connections (within the default cap of 1024), then a call that is answered;
  // a client that never reads its large answer holds up nobody; 1,100 more idle connections
  // take the places of the oldest, and a new client is still answered. Memory stays bounded
  // throughout.
  ASSERT_TRUE(raiseDescriptorLimit()) << "the test needs descriptors for 2,100 connections";
  const std::string large = "[\"" + std::string(8 << 20, 'x') + "\"]";
  LoopbackServer service([&](const RecordedRequest &r, Connection &c) {
    c.respond(200, r.target == "/v1/posts" ? large : std::string("{}"));
  });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  const std::string body = stripped(call(1, "get_balance", "{}"));
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  httplib::Client client = server.client();
  auto res = client.Post("/mcp", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A client that asks for an 8 MB answer and never reads it.
  const int greedy = connectTo(server.port());
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(stripped(call(2, "search_posts", "{}")).size()) +
                              "\r\n\r\n" + stripped(call(2, "search_posts", "{}"));
  ASSERT_EQ(write(greedy, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return service.requests().size() == 2; }));
  res = client.Post("/mcp", body, "application/json");
  ASSERT_TRUE(res) << "answered while another client does not read";
  EXPECT_EQ(res->status, 200);

  // Past the cap of 1024, each new connection takes the place of the one idle longest: a
  // crowd of idle connections never keeps a real client out.
  for (int i = 0; i < 1100; ++i) {
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  httplib::Client late = server.client();
  res = late.Post("/mcp", body, "application/json");
  ASSERT_TRUE(res) << "answered past the cap of idle connections";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(peakRSSKiB(server.pid()), kRSSBoundsHold ? 96L * 1024 : LONG_MAX) << "peak RSS in KiB";
  for (const int fd : idle)
    close(fd);
  close(greedy);
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish().status, 0);
}

TEST(Remote, RefusesRequestsThatReadTwoWays) {
  // Framing that a proxy in front could read otherwise is refused, and the connection closed;
  // without auth, a Host of another name is refused naming it; a chunked body past 4 MiB hears
  // 413 without being read to its end.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_HOSTS=mcp.internal"});
  ASSERT_TRUE(server.ready());
  const std::string ping = pingText(1);
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
  struct Case {
    const char *name;
    std::string request;
    std::string wantStart, wantInBody;
  };
  const Case cases[] = {
      {"two lengths that differ", postText(ping, "Content-Length: 3\r\n"), "HTTP/1.1 400 ",
       "Content-Length given twice"},
      {"a length beside chunked framing", postText(ping, "Transfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 ", ""},
      {"two Host lines", postText(ping, "Host: evil.example\r\n"), "HTTP/1.1 400 ",
       "Host given more than once"},
      {"two Origin lines",
       postText(ping, "Origin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n"),
       "HTTP/1.1 400 ", "Origin given more than once"},
      {"another host without auth",
       "POST /mcp HTTP/1.1\r\nHost: rebound.example:8080\r\nContent-Type: "
       "application/json\r\nConnection: close\r\n" +
           length + "\r\n" + ping,
       "HTTP/1.1 403 ", "Host not allowed: rebound.example:8080"},
      {"the same length twice", postText(ping, length), "HTTP/1.1 200 ", pong(1)},
      {"a host that LUMAQUIST_HTTP_HOSTS lists",
       "POST /mcp HTTP/1.1\r\nHost: MCP.internal:8080\r\nContent-Type: "
       "application/json\r\nConnection: close\r\n" +
           length + "\r\n" + ping,
       "HTTP/1.1 200 ", pong(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = exchangeRaw(server.port(), c.request);
    EXPECT_TRUE(got.starts_with(c.wantStart)) << got;
    EXPECT_NE(got.find(c.wantInBody), std::string::npos) << got;
  }
  // Chunks past the limit: 413 comes while the client is still sending, and the connection
  // closes.
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  bool answered = false;
  for (int i = 0; i < 8 && !answered; ++i) {
    if (write(fd, chunk.data(), chunk.size()) <= 0) break;
    pollfd p{fd, POLLIN, 0};
    answered = poll(&p, 1, 200) > 0;
  }
  char answer[256] = {};
  ASSERT_GT(read(fd, answer, sizeof answer - 1), 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(5)));
  close(fd);
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST(Remote, ABusyServerSays503ToARequestAlreadySent) {
  // With every place taken by a request being read, a new connection's request is read and
  // answered 503 (never a reset), with Retry-After, and its connection then closes.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_MAX_CONNECTIONS=3"});
  ASSERT_TRUE(server.ready());
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const std::string partial = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    busy.push_back(fd);
  }
  // The three requests are under way once their headers are read.
  ASSERT_TRUE(eventually(std::chrono::seconds(5), [&] {
    return exchangeRaw(server.port(), postText(pingText(9)), std::chrono::milliseconds(500))
        .starts_with("HTTP/1.1 503 ");
  }));
  const std::string got = exchangeRaw(server.port(), postText(pingText(9)));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  EXPECT_NE(got.find("Retry-After: 1"), std::string::npos) << got;
  EXPECT_NE(got.find("too many connections"), std::string::npos) << got;
  for (const int fd : busy)
    close(fd);
  httplib::Client client = server.client();
  EXPECT_TRUE(eventually(std::chrono::seconds(5), [&] {
    const auto res = client.Post("/mcp", pingText(1), "application/json");
    return res && res->status == 200;
  }));
}

TEST(SlowRemote, ClosesASlowlorisAtItsDeadline) {
  // Headers that trickle in a byte every half second never make a request: the connection is
  // closed once its 30 seconds have passed, while other clients are answered meanwhile.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(45)) {
    if (write(fd, "a", 1) != 1) break;
    closed = closedByPeer(fd, std::chrono::milliseconds(500));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(45)) << "closed at its deadline";
  httplib::Client client = server.client();
  const auto res = client.Post("/mcp", pingText(1), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

namespace {

/// A batch of `count` tools/call requests of `tool` (ids from `firstId`), each with the
/// arguments `argumentsOf(i)`.
std::string batchOf(int count, const std::string &tool,
                    const std::function<std::string(int)> &argumentsOf, int firstId = 1) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += stripped(call(firstId + i, tool, argumentsOf(i)));
  }
  return text + "]";
}

} // namespace

TEST(Remote, SharesPlacesFairlyAcrossClients) {
  // One place, a client with a batch of 20 calls waiting: another client's call takes the
  // next free place, not the 21st.
  LoopbackServer service([](const RecordedRequest &, Connection &c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.respond(200, "{}");
  });
  const std::string first = "flood-token-0123456789", second = "other-token-0123456789";
  RemoteServer server(service.url(),
                      {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile(first + "\n" + second + "\n"),
                       "LUMAQUIST_PARALLEL_CALLS=1"});
  ASSERT_TRUE(server.ready());
  auto flood = std::async(std::launch::async, [&] {
    httplib::Client client = server.client();
    return client.Post(
        "/mcp", withToken(first),
        batchOf(20, "search_posts",
                [](int i) { return R"({"query":"flood)" + std::to_string(i) + R"("})"; }),
        "application/json");
  });
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return service.requests().size() >= 1; }));
  const std::size_t before = service.requests().size();
  httplib::Client client = server.client();
  const auto res =
      client.Post("/mcp", withToken(second),
                  stripped(call(1, "search_posts", R"({"query":"other"})")), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto flooded = flood.get();
  ASSERT_TRUE(flooded);
  EXPECT_EQ(flooded->status, 200);
  const std::vector<RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 21u);
  std::size_t position = 0;
  while (position < seen.size() && seen[position].target.find("query=other") == std::string::npos)
    ++position;
  // Sent after `before` calls of the flood had started, it starts at most one call later.
  EXPECT_LE(position, before + 1) << "the other client's call waited behind the flood";
}

TEST(Remote, BoundsWhatOneClientTakes) {
  // Waiting calls, a quota per client, a batch's answer, and the time limit counted from
  // arrival: each past its bound is refused or answered with an error, and nothing past a
  // bound reaches the service.
  std::atomic<int> delayMs{0};
  LoopbackServer service([&](const RecordedRequest &, Connection &c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    c.respond(200, "{}");
  });
  const std::string first = "first-token-0123456789", second = "second-token-0123456789";
  RemoteServer server(service.url(),
                      {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile(first + "\n" + second + "\n"),
                       "LUMAQUIST_PARALLEL_CALLS=1", "LUMAQUIST_HTTP_MAX_BATCH=300",
                       "LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE=5",
                       "LUMAQUIST_MAX_ANSWER_BYTES=1000", "LUMAQUIST_TIMEOUT_SECONDS=1"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  const auto post = [&](const std::string &token, const std::string &body) {
    return client.Post("/mcp", withToken(token), body, "application/json");
  };
  const auto balance = [](int) { return std::string("{}"); };

  // 300 calls at once for one place: more would wait than one client may have waiting.
  auto res = post(first, batchOf(300, "get_balance", balance));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  EXPECT_NE(res->body.find("Server busy"), std::string::npos) << res->body;
  EXPECT_EQ(service.requests().size(), 0u);

  // A batch of pings whose answer would pass 1,000 bytes: the rest are errors naming the limit.
  std::string pings = "[";
  for (int i = 1; i <= 40; ++i)
    pings += (i > 1 ? "," : "") + pingText(i);
  res = post(first, pings + "]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const Expected<json::Value> answers = json::parse(res->body);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->asArray().size(), 40u);
  EXPECT_EQ(res->body.find(pong(40)), std::string::npos);
  EXPECT_NE(res->body.find(R"({"jsonrpc":"2.0","id":40,"error":{"code":-32603,"message":"the )"
                           R"(batch's answer would pass the 1000-byte limit of )"
                           R"(LUMAQUIST_MAX_ANSWER_BYTES"}})"),
            std::string::npos)
      << res->body;
  EXPECT_LT(res->body.find(pong(1)), res->body.size());

  // Three calls in one batch for one place, the service taking 0.7 s each, the limit 1 s: the
  // second runs out of time at the service, the third while it waits, and is never sent.
  delayMs = 700;
  res = post(first, batchOf(3, "get_balance", balance));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::size_t timedOut = 0;
  for (std::size_t at = res->body.find("time limit of 1 s (LUMAQUIST_TIMEOUT_SECONDS) reached");
       at != std::string::npos;
       at = res->body.find("time limit of 1 s (LUMAQUIST_TIMEOUT_SECONDS) reached", at + 1))
    ++timedOut;
  EXPECT_GE(timedOut, 1u) << res->body;
  EXPECT_EQ(service.requests().size(), 2u) << "the call that ran out of time waiting was sent";
  delayMs = 0;

  // The quota of 5 a minute: three calls above, two more pass, the next is refused.
  EXPECT_EQ(post(first, stripped(call(1, "get_balance", "{}")))->status, 200);
  EXPECT_EQ(post(first, stripped(call(2, "get_balance", "{}")))->status, 200);
  res = post(first, stripped(call(3, "get_balance", "{}")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_GE(std::stoi(res->get_header_value("Retry-After")), 1);
  EXPECT_NE(res->body.find("LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE"), std::string::npos);
  EXPECT_EQ(post(second, stripped(call(4, "get_balance", "{}")))->status, 200)
      << "another client has its own quota";
  EXPECT_EQ(service.requests().size(), 5u);
}

TEST(Remote, WritesTheCallLogOfAQuietServer) {
  // One call, then nothing: its call line still comes out within the log's delay.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_LOG=calls"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  ASSERT_EQ(client.Post("/mcp", stripped(call(7, "get_balance", "{}")), "application/json")->status,
            200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.signal(SIGKILL);
  const ProcessResult r = server.finish();
  EXPECT_NE(r.err.find(" call id=7 tool=\"get_balance\" outcome=200 "), std::string::npos) << r.err;
}

TEST(Remote, BoundsMemoryUnderSlowUploadsAndIdleConnections) {
  // A thousand uploads of 4 MiB that stall after their first 64 KiB, and two thousand idle
  // connections: bodies share 64 MiB, idle connections give way, a real client is answered,
  // and peak memory stays under the README's formula for these settings (16 MiB + 64 MiB of
  // bodies + 20 KiB for each of 1,088 connections).
  ASSERT_TRUE(raiseDescriptorLimit()) << "the test needs descriptors for 3,000 connections";
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: 4194304\r\n\r\n" +
                           std::string(64 << 10, ' ');
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    open.push_back(fd);
  }
  for (int i = 0; i < 2000; ++i) {
    const int fd = connectTo(server.port());
    if (fd >= 0) open.push_back(fd);
  }
  httplib::Client client = server.client();
  const auto res = client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  for (std::size_t i = 0; i < 1000; ++i) {
    char answer[32] = {};
    if (recv(open[i], answer, sizeof answer - 1, MSG_DONTWAIT) > 0 &&
        std::string_view(answer).starts_with("HTTP/1.1 503 "))
      ++refused;
  }
  EXPECT_GE(refused, 900) << "uploads past the budget hear 503 before they are read";
  EXPECT_LT(peakRSSKiB(server.pid()), kRSSBoundsHold ? (16L + 64) * 1024 + 20L * 1088 : LONG_MAX)
      << "peak RSS in KiB";
  for (const int fd : open)
    close(fd);
}

TEST(Remote, AnswersWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no cap fits under it";
#else
  // Under a 150 MB address-space cap, a batch of 10,000 tools/list (60 MB of answers) runs out
  // of memory: that request hears 503, and the server goes on answering.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  ProcessOptions options = serverOptions(
      service.url(), {"LUMAQUIST_HTTP_MAX_BATCH=10000", "LUMAQUIST_MAX_ANSWER_BYTES=268435456"});
  const int port = closedLoopbackPort();
  options.env.push_back("LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(port));
  options.addressSpaceLimit = 150'000'000;
  ChildProcess server(serverPath(), options);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(eventually(std::chrono::seconds(10), [&] { return bool(client.Get("/healthz")); }));
  std::string batch = "[";
  for (int i = 0; i < 10000; ++i)
    batch += (i > 0 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
             R"(,"method":"tools/list"})";
  auto res = client.Post("/mcp", batch + "]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("Server out of memory"), std::string::npos) << res->body.substr(0, 200);
  res = client.Post("/mcp", stripped(call(1, "get_balance", "{}")), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish(std::chrono::seconds(20)).status, 0);
#endif
}

TEST(Remote, TellsWhoCalledAndWhichRequest) {
  // Named tokens, request ids (taken or made), the trace context, the service's status and the
  // reason of a refusal: in the access line, the call line, the answer's headers and the
  // service's request; never a token.
  LoopbackServer service([](const RecordedRequest &r, Connection &c) {
    c.respond(r.target == "/v1/posts/401" ? 401 : 200, R"({"a":1})");
  });
  const std::string token = "named-token-0123456789";
  const std::string trace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string metaTrace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  RemoteServer server(service.url(),
                      {"LUMAQUIST_HTTP_TOKENS_FILE=" +
                           tokensFile("ci-bot  " + token + "\n" + "unnamed-token-0123456789\n"),
                       "LUMAQUIST_LOG=calls"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  // A call with the client's id and trace context.
  auto res =
      client.Post("/mcp", withToken(token, {{"X-Request-Id", "req-42"}, {"traceparent", trace}}),
                  stripped(call(1, "get_post", R"({"id":401})")), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Request-Id"), "req-42");
  // An id unfit to repeat is replaced by one of ours; the trace context of _meta wins.
  res = client.Post(
      "/mcp", withToken(token, {{"X-Request-Id", "has blanks in it"}, {"traceparent", trace}}),
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_balance",)"
      R"("_meta":{"traceparent":")" +
          metaTrace + R"("}}})",
      "application/json");
  ASSERT_TRUE(res);
  const std::string made = res->get_header_value("X-Request-Id");
  EXPECT_EQ(made.size(), 16u) << made;
  // Refusals, and a health check that is not logged.
  EXPECT_EQ(client.Post("/mcp", pingText(3), "application/json")->status, 401);
  EXPECT_EQ(
      client.Post("/mcp", withToken("wrong-token-0123456789"), pingText(4), "application/json")
          ->status,
      401);
  EXPECT_EQ(client.Post("/mcp", {{"Authorization", "Basic abc"}}, pingText(5), "application/json")
                ->status,
            401);
  EXPECT_EQ(client.Get("/healthz")->status, 200);

  const std::vector<RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-Request-Id"), "req-42");
  EXPECT_EQ(seen[0].header("traceparent"), trace);
  EXPECT_EQ(seen[1].header("X-Request-Id"), made);
  EXPECT_EQ(seen[1].header("traceparent"), metaTrace);

  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  const std::vector<std::string> wanted = {
      std::string(" client=ci-bot request=req-42 method=\"POST\" path=\"/mcp\" status=200 "
                  "era=handshake rpc=\"tools/call\" tool=\"get_post\" service=401 "),
      " call id=1 tool=\"get_post\" outcome=401 ",
      " client=ci-bot request=req-42 trace=" + trace + "\n",
      " client=ci-bot request=" + made + " trace=" + metaTrace + "\n",
      std::string(" client=- request="),
      std::string(" status=401 reason=no-token "),
      std::string(" status=401 reason=unknown-token "),
      std::string(" status=401 reason=malformed ")};
  for (const std::string &want : wanted) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("/healthz"), std::string::npos) << "a health check that passed is logged";
  EXPECT_EQ(r.err.find(token), std::string::npos) << "a token in the log";
}

TEST(Remote, ServesMetricsToItsOwnClients) {
  // /metrics needs the same bearer as /mcp; what it serves passes promtool's checks and counts
  // what happened.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string token = "metrics-token-0123456789";
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile(token + "\n")});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  EXPECT_EQ(client.Get("/metrics")->status, 401);
  EXPECT_EQ(client.Post("/metrics", withToken(token), "", "text/plain")->status, 405);
  ASSERT_EQ(client
                .Post("/mcp", withToken(token), stripped(call(1, "get_balance", "{}")),
                      "application/json")
                ->status,
            200);
  // The client closes each connection after its answer, and the server counts one closed when
  // it reads that close, which may come after the next request: the scrapes go on one kept-alive
  // connection until the earlier ones are counted gone (5 s at most).
  httplib::Client scraper = server.client();
  scraper.set_keep_alive(true);
  int status = 0;
  std::string contentType, body;
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    const auto res = scraper.Get("/metrics", withToken(token));
    ASSERT_TRUE(res);
    status = res->status;
    contentType = res->get_header_value("Content-Type");
    body = res->body;
    if (body.find("lumaquist_http_connections_open 1\n") != std::string::npos ||
        std::chrono::steady_clock::now() >= giveUp)
      break;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(contentType, "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string &want : std::vector<std::string>{
           "lumaquist_http_requests_total{status=\"401\"} 1\n",
           "lumaquist_http_requests_total{status=\"405\"} 1\n",
           "lumaquist_tool_calls_total{tool=\"get_balance\",outcome=\"200\"} 1\n",
           "lumaquist_tool_call_duration_seconds_count 1\n",
           "lumaquist_call_wait_seconds_count 1\n", "lumaquist_calls_running 0\n",
           "lumaquist_http_connections_open 1\n", "lumaquist_service_received_bytes_total 2\n",
           "lumaquist_draining 0\n", "lumaquist_build_info{version=\"1.0.0\"} 1\n"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << body;
  }
  expectPromtoolPasses(body);
}

TEST(Remote, TakesTheClientFromItsTrustedProxies) {
  // From a listed peer, the client is the last X-Forwarded-For address that is no trusted proxy;
  // from any other peer, or without the setting, the header changes nothing.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  struct Case {
    std::string setting, forwarded, wantPeer;
  };
  const Case cases[] = {
      {"LUMAQUIST_HTTP_TRUSTED_PROXIES=127.0.0.0/8,10.1.2.3", "203.0.113.7, 127.0.0.5",
       "203.0.113.7"},
      {"LUMAQUIST_HTTP_TRUSTED_PROXIES=127.0.0.1", "198.51.100.1, 203.0.113.7, 127.0.0.1",
       "203.0.113.7"},
      {"LUMAQUIST_HTTP_TRUSTED_PROXIES=127.0.0.1", "not-an-address, 127.0.0.1", "127.0.0.1"},
      {"LUMAQUIST_HTTP_TRUSTED_PROXIES=::1,10.0.0.0/8", "203.0.113.7", "127.0.0.1"},
      {"LUMAQUIST_LOG=health", "203.0.113.7", "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting + " " + c.forwarded);
    RemoteServer server(service.url(), {c.setting});
    ASSERT_TRUE(server.ready());
    httplib::Client client = server.client();
    EXPECT_EQ(
        client.Post("/mcp", {{"X-Forwarded-For", c.forwarded}}, pingText(1), "application/json")
            ->status,
        200);
    server.signal(SIGTERM);
    const ProcessResult r = server.finish();
    EXPECT_NE(r.err.find("http peer=" + c.wantPeer + " client=- request="), std::string::npos)
        << r.err;
  }
  const ProcessResult refused = runProcess(
      serverPath(), serverOptions(service.url(), {"LUMAQUIST_HTTP_LISTEN=127.0.0.1:0",
                                                  "LUMAQUIST_HTTP_TRUSTED_PROXIES=10.0.0.0/33"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: LUMAQUIST_HTTP_TRUSTED_PROXIES must list addresses"))
      << refused.err;
}

TEST(Remote, WritesItsLogAsJSONOnRequest) {
  // LUMAQUIST_LOG_FORMAT=json: every line after the URL is one JSON object with the fields of
  // the text form.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_LOG=calls", "LUMAQUIST_LOG_FORMAT=json"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  ASSERT_EQ(client
                .Post("/mcp", {{"X-Request-Id", "json-1"}}, stripped(call(1, "get_balance", "{}")),
                      "application/json")
                ->status,
            200);
  server.signal(SIGTERM);
  const ProcessResult r = server.finish();
  std::size_t calls = 0, requests = 0;
  std::string_view rest = r.err;
  rest.remove_prefix(rest.find('\n') + 1); // the URL served
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const Expected<json::Value> parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line;
    const json::Value::Object &o = parsed->asObject();
    const std::string &kind = o.at("kind").asString();
    if (kind == "call") {
      ++calls;
      EXPECT_EQ(o.at("tool").asString(), "get_balance");
      EXPECT_EQ(o.at("outcome").asString(), "200");
      EXPECT_EQ(o.at("request").asString(), "json-1");
      EXPECT_EQ(o.at("id").asString(), "1");
    } else if (kind == "http" && o.at("path").asString() == "/mcp") {
      ++requests;
      EXPECT_EQ(o.at("status").asNumber(), 200);
      EXPECT_EQ(o.at("service").asString(), "200");
      EXPECT_EQ(o.at("request").asString(), "json-1");
    }
  }
  EXPECT_EQ(calls, 1u) << r.err;
  EXPECT_EQ(requests, 1u) << r.err;
}

TEST(Remote, LetsBrowsersOnListedOriginsRead) {
  // The preflight of a listed origin is answered without a token; its answers carry the
  // origin, and expose the request id; an unlisted origin's preflight hears 403.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string token = "browser-token-0123456789";
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile(token + "\n"),
                                      "LUMAQUIST_HTTP_ORIGINS=https://app.example"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  httplib::Request preflight;
  preflight.method = "OPTIONS";
  preflight.path = "/mcp";
  preflight.headers = {{"Origin", "https://app.example"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "authorization, content-type"}};
  auto res = client.send(preflight);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
            "authorization, content-type, accept, mcp-protocol-version, mcp-method, mcp-name, "
            "x-request-id");
  EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "600");
  res = client.Post("/mcp", withToken(token, {{"Origin", "https://app.example"}}), pingText(1),
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"),
            "X-Request-Id, WWW-Authenticate");
  preflight.headers = {{"Origin", "https://evil.example"},
                       {"Access-Control-Request-Method", "POST"}};
  res = client.send(preflight);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}
