// Remote mode's /metrics through the built server on 127.0.0.1: whatever statuses a service
// answers, and whatever a client sends, the series stay a fixed few and still pass promtool's
// checks, while the call log keeps every exact status.
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/metrics_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

const std::string kToken = "metrics-labels-token-0123";

/// The server in remote mode on a free port of 127.0.0.1 with a tokens file of kToken, against
/// `serviceURL`.
class MetricsServer {
public:
  MetricsServer(const std::string &serviceURL, std::vector<std::string> settings)
      : port_(closedLoopbackPort()), process_(serverPath(), [&] {
          settings.push_back("LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(port_));
          settings.push_back("LUMAQUIST_HTTP_TOKENS_FILE=" + tokensFile());
          return serverOptions(serviceURL, settings);
        }()) {
    ready_ = eventually(std::chrono::seconds(10), [&] {
      httplib::Client c("127.0.0.1", port_);
      return static_cast<bool>(c.Get("/healthz"));
    });
  }
  ~MetricsServer() { std::filesystem::remove(tokensFile()); }

  bool ready() const { return ready_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }
  /// Reads what it wrote to standard error so far, so that its log never waits on the pipe.
  void drain() { (void)process_.readLine(std::chrono::milliseconds(10)); }
  /// /metrics as its own client reads it; "" when it did not answer 200.
  std::string metrics() const {
    const auto res = client().Get("/metrics", {{"Authorization", "Bearer " + kToken}});
    return res && res->status == 200 ? res->body : "";
  }
  /// Stops it and returns what it wrote to standard error.
  std::string stop() {
    process_.signal(SIGTERM);
    return process_.finish(std::chrono::seconds(20)).err;
  }

private:
  std::string tokensFile() const {
    std::string path = std::filesystem::temp_directory_path() /
                       ("lumaquist-metrics-tokens-" + std::to_string(port_));
    if (!std::filesystem::exists(path)) std::ofstream(path) << kToken << "\n";
    return path;
  }

  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

std::string withoutLineFeed(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

} // namespace

TEST(Metrics, FoldsAServiceStatusesIntoAFixedSetOfOutcomes) {
  // The service answers get_post of post N with status N, for every status from 200 to 599 and
  // a few that are no HTTP status at all: the outcomes counted are the ten kept statuses, the
  // four classes and "other", each with the number of calls that came to it; the call log and
  // the access line still name each exact status.
  LoopbackServer service([](const RecordedRequest &r, Connection &c) {
    const int status = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    c.close();
    c.respond(status, status == 204 || status == 304 ? "" : "{}");
  });
  MetricsServer server(service.url(), {"LUMAQUIST_LOG=calls"});
  ASSERT_TRUE(server.ready());
  std::vector<int> statuses;
  for (int status = 200; status <= 599; ++status)
    statuses.push_back(status);
  statuses.insert(statuses.end(), {600, 799, 999});
  httplib::Client client = server.client();
  for (const int status : statuses) {
    const auto res = client.Post(
        "/mcp", {{"Authorization", "Bearer " + kToken}},
        withoutLineFeed(call(status, "get_post", R"({"id":)" + std::to_string(status) + "}")),
        "application/json");
    ASSERT_TRUE(res) << status;
    ASSERT_EQ(res->status, 200) << status;
    if (status % 16 == 0) server.drain(); // about 4 KiB of log lines since the last time
  }
  ASSERT_EQ(service.requests().size(), statuses.size());

  const std::string text = server.metrics();
  const std::map<std::string, std::string> want = {
      {"200", "1"}, {"2xx", "99"}, {"3xx", "100"}, {"400", "1"},  {"401", "1"},
      {"403", "1"}, {"404", "1"},  {"429", "1"},   {"4xx", "95"}, {"500", "1"},
      {"502", "1"}, {"503", "1"},  {"504", "1"},   {"5xx", "96"}, {"other", "3"}};
  std::map<std::string, std::string> got;
  for (const auto &[labels, value] : samplesOf(text, "lumaquist_tool_calls_total")) {
    const std::string prefix = "tool=\"get_post\",outcome=\"";
    ASSERT_TRUE(labels.starts_with(prefix) && labels.ends_with("\"")) << labels;
    got[labels.substr(prefix.size(), labels.size() - prefix.size() - 1)] = value;
  }
  EXPECT_EQ(got, want) << text;
  // The calls, and the health check that saw the server up.
  EXPECT_EQ(samplesOf(text, "lumaquist_http_requests_total"),
            (std::map<std::string, std::string>{{"status=\"200\"", "404"}}));
  EXPECT_NE(text.find("lumaquist_tool_call_duration_seconds_count 403\n"), std::string::npos);
  expectPromtoolPasses(text);

  const std::string log = server.stop();
  for (const int status : {201, 302, 418, 429, 599, 999}) {
    const std::string n = std::to_string(status);
    const std::string callLine =
        std::string(" call id=").append(n).append(" tool=\"get_post\" outcome=").append(n) + " ";
    EXPECT_NE(log.find(callLine), std::string::npos) << callLine << "\n" << log.substr(0, 2000);
    const std::string accessLine = " tool=\"get_post\" service=" + n + " ";
    EXPECT_NE(log.find(accessLine), std::string::npos) << accessLine;
  }
}

TEST(Metrics, CountsRequestsOnlyUnderTheServersOwnStatuses) {
  // Whatever a client puts in a request (a status-like path or header, an odd method, a forged
  // X-Forwarded-For, a wrong token, a body that is no JSON), the requests are counted under the
  // statuses the server answered, and nothing the client wrote becomes a label.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  MetricsServer server(service.url(), {});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  httplib::Headers hostile = auth;
  hostile.emplace("Status", "299");
  hostile.emplace("X-Forwarded-For", "203.0.113.9");
  hostile.emplace("X-Request-Id", "status=\"777\"");
  struct Case {
    std::string method, path, body;
    httplib::Headers headers;
    int want;
  };
  const std::vector<Case> cases = {
      {"POST", "/mcp", withoutLineFeed(call(1, "get_balance", "{}")), hostile, 200},
      {"POST", "/mcp", pingText(2), {{"Authorization", "Bearer status-777-token-xx"}}, 401},
      {"POST", "/777", pingText(3), hostile, 404},
      {"BREW", "/mcp", pingText(4), hostile, 405},
      {"POST", "/mcp", "{\"status\":777", hostile, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    request.body = c.body;
    request.set_header("Content-Type", "application/json");
    const auto res = client.send(request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
  }
  const std::string text = server.metrics();
  std::set<std::string> labels;
  for (const auto &[label, value] : samplesOf(text, "lumaquist_http_requests_total"))
    labels.insert(label);
  EXPECT_EQ(labels, (std::set<std::string>{"status=\"200\"", "status=\"400\"", "status=\"401\"",
                                           "status=\"404\"", "status=\"405\""}))
      << text;
  EXPECT_EQ(text.find("777"), std::string::npos) << text;
  EXPECT_EQ(text.find("203.0.113.9"), std::string::npos) << text;
  expectPromtoolPasses(text);
}
