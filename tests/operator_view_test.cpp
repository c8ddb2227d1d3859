// What an operator sees of remote mode, through the built server on 127.0.0.1: the series a
// dashboard or an alert reads exist from the first scrape at zero, refusals are counted by
// their reason, /livez and /readyz answer apart, the tokens' reloads are counted; and, in
// process on a clock the test moves, the calls running past each threshold.
#include "base/clock.h"
#include "core/call_runner.h"
#include "core/metrics.h"
#include "core/session.h"
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/metrics_text.h"
#include "support/raw_exchange.h"
#include "support/remote_server.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

using namespace lumaquist;
using namespace lumaquist::test;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "operator-view-token-0123";

httplib::Headers withToken(httplib::Headers more = {}) {
  more.emplace("Authorization", "Bearer " + kToken);
  return more;
}

/// /metrics of `server`, read with kToken; "" when it did not answer 200.
std::string scrape(const RemoteServer &server) {
  const auto res = server.client().Get("/metrics", withToken());
  return res && res->status == 200 ? res->body : "";
}

/// `samples` without those at zero.
std::map<std::string, std::string> nonZero(std::map<std::string, std::string> samples) {
  std::erase_if(samples, [](const auto &s) { return s.second == "0"; });
  return samples;
}

class OperatorView : public TempFolderTest {};

} // namespace

TEST_F(OperatorView, EverySeriesIsThereAtZeroFromTheFirstScrape) {
  // Before any call or refusal, the first scrape holds every outcome, every refusal reason,
  // every class of the service's answers, and each route with each of its methods by class:
  // rate() and increase() then see the first timeout or 401, which a series born at its first
  // event hides. The health check that found the server up is the only request counted.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + fileOf(kToken + "\n")});
  ASSERT_TRUE(server.ready());
  const std::string text = scrape(server);
  ASSERT_FALSE(text.empty());

  std::set<std::string> outcomes;
  for (const auto &[labels, value] : samplesOf(text, "lumaquist_call_outcomes_total")) {
    EXPECT_EQ(value, "0") << labels;
    outcomes.insert(labels);
  }
  std::set<std::string> wantOutcomes;
  for (const char *o :
       {"200",     "400", "401",   "403",   "404",   "429",       "500",    "502",
        "503",     "504", "2xx",   "3xx",   "4xx",   "5xx",       "other",  "timeout",
        "connect", "tls", "proxy", "limit", "error", "cancelled", "invalid"})
    wantOutcomes.insert("outcome=\"" + std::string(o) + "\"");
  EXPECT_EQ(outcomes, wantOutcomes);

  const auto refusals = samplesOf(text, "lumaquist_http_refusals_total");
  EXPECT_EQ(refusals.size(), 19u) << text;
  EXPECT_TRUE(nonZero(refusals).empty()) << text;
  for (const char *r : {"status=\"401\",reason=\"no-token\"", "status=\"401\",reason=\"expired\"",
                        "status=\"403\",reason=\"scope\"", "status=\"413\",reason=\"too-large\"",
                        "status=\"429\",reason=\"quota\"", "status=\"503\",reason=\"busy\"",
                        "status=\"503\",reason=\"issuer\""})
    EXPECT_EQ(refusals.count(r), 1u) << r;

  EXPECT_EQ(samplesOf(text, "lumaquist_service_answers_total"),
            (std::map<std::string, std::string>{{"class=\"2xx\"", "0"},
                                                {"class=\"3xx\"", "0"},
                                                {"class=\"4xx\"", "0"},
                                                {"class=\"5xx\"", "0"},
                                                {"class=\"other\"", "0"}}));
  EXPECT_EQ(samplesOf(text, "lumaquist_calls_running_longer_than"),
            (std::map<std::string, std::string>{
                {"seconds=\"1\"", "0"}, {"seconds=\"5\"", "0"}, {"seconds=\"10\"", "0"}}));
  EXPECT_EQ(samplesOf(text, "lumaquist_tokens_reloads_total"),
            (std::map<std::string, std::string>{{"file=\"tokens\",result=\"ok\"", "0"},
                                                {"file=\"tokens\",result=\"failed\"", "0"}}));

  std::set<std::string> wantRoutes;
  const std::pair<const char *, std::vector<const char *>> served[] = {
      {"/mcp", {"POST", "OPTIONS"}},
      {"/healthz", {"GET", "HEAD"}},
      {"/livez", {"GET", "HEAD"}},
      {"/readyz", {"GET", "HEAD"}},
      {"/metrics", {"GET", "HEAD"}}};
  for (const auto &[route, methods] : served)
    for (const char *method : methods)
      for (const char *cls : {"2xx", "4xx", "5xx"})
        wantRoutes.insert("route=\"" + std::string(route) + "\",method=\"" + method +
                          "\",class=\"" + cls + "\"");
  const auto routes = samplesOf(text, "lumaquist_http_responses_total");
  std::set<std::string> gotRoutes;
  for (const auto &[labels, value] : routes)
    gotRoutes.insert(labels);
  EXPECT_EQ(gotRoutes, wantRoutes);
  EXPECT_EQ(nonZero(routes), (std::map<std::string, std::string>{
                                 {"route=\"/healthz\",method=\"GET\",class=\"2xx\"", "1"}}));
  // No OAuth gate, no series of its.
  EXPECT_EQ(text.find("lumaquist_oauth_"), std::string::npos);

  // The process as /proc shows it, under the standard names.
  const auto number = [&](const std::string &series) {
    const auto samples = samplesOf(text, series);
    return samples.count("") ? std::stod(samples.at("")) : -1.0;
  };
  EXPECT_GT(number("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(number("process_virtual_memory_bytes"), number("process_resident_memory_bytes"));
  EXPECT_GE(number("process_cpu_seconds_total"), 0);
  EXPECT_GE(number("process_open_fds"), 4); // standard streams and the listener at least
  EXPECT_GE(number("process_max_fds"), number("process_open_fds"));
  EXPECT_NEAR(number("process_start_time_seconds"), static_cast<double>(std::time(nullptr)), 60);
  expectPromtoolPasses(text);
}

TEST_F(OperatorView, CountsEachRefusalUnderItsReason) {
  // One request of each refusal the front makes: each is counted once under its status and
  // reason, and its route, method and class counted as well; the old series by status too.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + fileOf(kToken + "\n"),
                                      "LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE=1"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  std::string body = call(1, "get_balance", "{}");
  body.pop_back(); // its line feed
  struct Case {
    const char *name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, 401},
      {"a token not in the file", {{"Authorization", "Bearer not-the-token-0123"}}, 401},
      {"not a bearer", {{"Authorization", "Basic b3BlcmF0b3I="}}, 401},
      {"an origin not listed", withToken({{"Origin", "https://elsewhere.example"}}), 403},
      {"the first call", withToken(), 200},
      {"past the quota", withToken(), 429},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client.Post("/mcp", c.headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  const std::string tooLarge =
      exchangeRaw(server.port(),
                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n",
                  5s);
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413 ")) << tooLarge;
  ASSERT_EQ(client.Get("/nowhere")->status, 404);
  ASSERT_EQ(client.Delete("/mcp", withToken())->status, 405);

  const std::string text = scrape(server);
  EXPECT_EQ(nonZero(samplesOf(text, "lumaquist_http_refusals_total")),
            (std::map<std::string, std::string>{{"status=\"401\",reason=\"no-token\"", "1"},
                                                {"status=\"401\",reason=\"unknown-token\"", "1"},
                                                {"status=\"401\",reason=\"malformed\"", "1"},
                                                {"status=\"403\",reason=\"origin\"", "1"},
                                                {"status=\"413\",reason=\"too-large\"", "1"},
                                                {"status=\"429\",reason=\"quota\"", "1"}}))
      << text;
  EXPECT_EQ(
      nonZero(samplesOf(text, "lumaquist_http_responses_total")),
      (std::map<std::string, std::string>{{"route=\"/healthz\",method=\"GET\",class=\"2xx\"", "1"},
                                          {"route=\"/mcp\",method=\"POST\",class=\"2xx\"", "1"},
                                          {"route=\"/mcp\",method=\"POST\",class=\"4xx\"", "6"},
                                          {"route=\"/mcp\",method=\"DELETE\",class=\"4xx\"", "1"},
                                          {"route=\"other\",method=\"GET\",class=\"4xx\"", "1"}}))
      << text;
  EXPECT_EQ(nonZero(samplesOf(text, "lumaquist_call_outcomes_total")),
            (std::map<std::string, std::string>{{"outcome=\"200\"", "1"}}));
  EXPECT_EQ(nonZero(samplesOf(text, "lumaquist_service_answers_total")),
            (std::map<std::string, std::string>{{"class=\"2xx\"", "1"}}));
  EXPECT_EQ(samplesOf(text, "lumaquist_http_requests_total"),
            (std::map<std::string, std::string>{{"status=\"200\"", "2"},
                                                {"status=\"401\"", "3"},
                                                {"status=\"403\"", "1"},
                                                {"status=\"404\"", "1"},
                                                {"status=\"405\"", "1"},
                                                {"status=\"413\"", "1"},
                                                {"status=\"429\"", "1"}}));
  expectPromtoolPasses(text);
}

TEST_F(OperatorView, LivezAndReadyzAnswerApartWithoutAToken) {
  // /livez says the process answers, draining too; /readyz says it can serve calls, and 503
  // with why once the drain began; neither needs a token, and only what failed is logged.
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + fileOf(kToken + "\n"),
                                      "LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS=5"});
  ASSERT_TRUE(server.ready());
  httplib::Client client = server.client();
  for (const char *path : {"/livez", "/readyz"}) {
    SCOPED_TRACE(path);
    const auto got = client.Get(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok\n");
    EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(client.Head(path)->status, 200);
    const auto posted = client.Post(path, "", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
    EXPECT_EQ(posted->get_header_value("Allow"), "GET, HEAD");
  }
  server.signal(SIGTERM);
  ASSERT_TRUE(eventually(5s, [&] {
    httplib::Client probe("127.0.0.1", server.port());
    const auto res = probe.Get("/readyz");
    return res && res->status == 503;
  }));
  httplib::Client probe("127.0.0.1", server.port());
  const auto ready = probe.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "draining\n");
  const auto live = probe.Get("/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "ok\n");
  EXPECT_EQ(probe.Get("/healthz")->status, 503) << "/healthz is as it was";
  const ProcessResult stopped = server.finish();
  EXPECT_EQ(stopped.status, 0);
  for (const char *passed : {"path=\"/livez\" status=200", "path=\"/readyz\" status=200"})
    EXPECT_EQ(stopped.err.find(passed), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("path=\"/readyz\" status=503"), std::string::npos) << stopped.err;
}

TEST_F(OperatorView, CountsTheTokensReloads) {
  // SIGHUP reads the tokens again: a file that can be read counts as ok, one that cannot as
  // failed (its tokens in use are kept).
  LoopbackServer service([](const RecordedRequest &, Connection &c) { c.respond(200, "{}"); });
  const std::string tokens = fileOf(kToken + "\n");
  RemoteServer server(service.url(), {"LUMAQUIST_HTTP_TOKENS_FILE=" + tokens});
  ASSERT_TRUE(server.ready());
  const auto reloads = [&] { return samplesOf(scrape(server), "lumaquist_tokens_reloads_total"); };
  server.signal(SIGHUP);
  ASSERT_TRUE(eventually(10s, [&] {
    return reloads() ==
           std::map<std::string, std::string>{{"file=\"tokens\",result=\"ok\"", "1"},
                                              {"file=\"tokens\",result=\"failed\"", "0"}};
  })) << scrape(server);
  std::filesystem::remove(tokens);
  server.signal(SIGHUP);
  ASSERT_TRUE(eventually(10s, [&] {
    return reloads() ==
           std::map<std::string, std::string>{{"file=\"tokens\",result=\"ok\"", "1"},
                                              {"file=\"tokens\",result=\"failed\"", "1"}};
  })) << scrape(server);
}

namespace {

/// A service that answers nothing until the test ends.
class StalledService {
public:
  StalledService()
      : server_(
            [this](const RecordedRequest &, Connection &) { stallWhileRunning(server_, 20s); }) {}
  std::string url() const { return server_.url(); }

private:
  LoopbackServer server_;
};

/// Ignores how calls end: the test ends them.
class NoAnswers final : public core::CallCompletion {
public:
  void answered(std::size_t, core::rpcResponse, std::string_view) override {}
};

} // namespace

TEST(RunningCalls, CountPastEachThresholdTheirAgeFromArrivalPassed) {
  // A call to a service that stalls shows in the gauge of each threshold its age passed, as
  // the clock moves, long before its time limit answers it.
  StalledService stalled;
  const service::APIClient client = service::NewAPIClient(stalled.url(), "slow-key");
  const tools::ToolOptions options;
  const core::Context context{client, options, nullptr};
  ManualClock clock;
  core::CallRunner runner(context, {.maxInFlight = 4}, nullptr, clock);
  NoAnswers answers;
  core::Message message =
      core::classify(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_post",)"
                     R"("arguments":{"id":7}}})");
  core::Step step = core::respond(context, message, {});
  ASSERT_TRUE(std::holds_alternative<core::PendingCall>(step));
  core::PendingCall pending = std::move(std::get<core::PendingCall>(step));
  clock.advance(pending.prepared->started - clock.now()); // the clock stands at its arrival
  runner.submit("peer:a", {.completion = &answers, .slot = 0, .pending = std::move(pending)});
  ASSERT_EQ(runner.running(), 1u);
  struct Case {
    std::chrono::milliseconds age;
    std::array<std::size_t, core::kSlowCallSeconds.size()> want;
  };
  const Case cases[] = {
      {0ms, {0, 0, 0}},    {1000ms, {0, 0, 0}}, {1001ms, {1, 0, 0}},
      {5001ms, {1, 1, 0}}, {9999ms, {1, 1, 0}}, {10001ms, {1, 1, 1}},
  };
  Clock::Duration moved{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.age.count());
    clock.advance(c.age - moved);
    moved = c.age;
    core::MetricsNow now;
    for (std::size_t i = 0; i < core::kSlowCallSeconds.size(); ++i)
      now.callsRunningLongerThan[i] =
          runner.runningLongerThan(std::chrono::seconds(core::kSlowCallSeconds[i]));
    EXPECT_EQ(now.callsRunningLongerThan, c.want);
    const std::string text = core::Metrics().text(now);
    EXPECT_NE(text.find("lumaquist_calls_running_longer_than{seconds=\"5\"} " +
                        std::to_string(c.want[1]) + "\n"),
              std::string::npos)
        << text;
  }
  runner.cancelFor(&answers);
}
