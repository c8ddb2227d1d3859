// The sandbox service as a client meets it: its announced address, command line, key check,
// error statuses, the filters the tool descriptions promise, crawls, credits, deterministic
// data, and a clean stop on SIGTERM.
#include "support/parsed.h"
#include "support/subprocess.h"
#include "json/reader.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <future>
#include <set>

using namespace lumaquist;

namespace {

/// Runs the sandbox for one test and stops it with SIGTERM.
class Sandbox {
public:
  explicit Sandbox(const char *key = "sandbox", const std::vector<std::string> &more = {})
      : process_(LUMAQUIST_SANDBOX_PATH, [&] {
          test::ProcessOptions options;
          options.args = {"--port", "0", "--key", key};
          options.args.insert(options.args.end(), more.begin(), more.end());
          return options;
        }()) {
    url_ = process_.readLine(std::chrono::seconds(10)).value_or("");
  }
  ~Sandbox() { stop(); }
  /// Stops it with SIGTERM; its exit status.
  int stop() {
    if (!stopped_) {
      process_.signal(SIGTERM);
      status_ = process_.finish(std::chrono::seconds(10)).status;
      stopped_ = true;
    }
    return status_;
  }
  const std::string &url() const { return url_; }

private:
  test::ChildProcess process_;
  std::string url_;
  int status_ = -1;
  bool stopped_ = false;
};

/// The sandbox run to its end with `args`: its status and what it wrote.
test::ProcessResult runSandbox(std::vector<std::string> args) {
  test::ProcessOptions options;
  options.args = std::move(args);
  return test::runProcess(LUMAQUIST_SANDBOX_PATH, options);
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(const Sandbox &s, const std::string &path, const std::string &body) {
  httplib::Client client(s.url());
  const auto res = client.Post(path, {{"X-API-Key", "sandbox"}}, body, "application/json");
  return res ? Answer{res->status, res->body} : Answer{};
}

/// The members of a JSON object answer.
json::Value::Object objectOf(const std::string &body) {
  json::Value v = test::parsedJSON(body);
  return v.kind() == json::Value::Kind::Object ? std::move(v.asObject()) : json::Value::Object{};
}

Answer get(const Sandbox &s, const std::string &path, const char *key = "sandbox") {
  httplib::Client client(s.url());
  httplib::Headers headers;
  if (key) headers.emplace("X-API-Key", key);
  const auto res = client.Get(path, headers);
  return res ? Answer{res->status, res->body} : Answer{};
}

} // namespace

TEST(Sandbox, AnnouncesItsAddressAndStopsCleanly) {
  Sandbox sandbox;
  EXPECT_TRUE(sandbox.url().starts_with("http://127.0.0.1:")) << sandbox.url();
  EXPECT_EQ(get(sandbox, "/v1/account/balance").status, 200);
  EXPECT_EQ(sandbox.stop(), 0);
}

TEST(Sandbox, AnswersWithTheServicesStatuses) {
  Sandbox sandbox("k-123");
  struct Case {
    std::string path;
    const char *key;
    int status;
  };
  const Case cases[] = {
      {"/v1/posts", nullptr, 401},
      {"/v1/posts", "wrong", 401},
      {"/v1/posts?limit=5", "k-123", 200},
      {"/v1/posts?limit=500", "k-123", 400},
      {"/v1/posts?platform=myspace", "k-123", 400},
      {"/v1/posts?date_from=2026-02-31", "k-123", 400},
      {"/v1/posts/100001", "k-123", 200},
      {"/v1/posts/1", "k-123", 404},
      {"/v1/profiles/x/Metro_TV", "k-123", 200},
      {"/v1/profiles/x/not%20a%20handle", "k-123", 404},
      {"/v1/profiles/myspace/someone", "k-123", 400},
      {"/v1/profiles/X/Metro_TV", "k-123", 400},
      {"/v1/profiles/myspace/someone/stats", "k-123", 400},
      {"/v1/analytics/compare?profiles=x:KompasTV,myspace:a", "k-123", 400},
      {"/v1/profiles/x/Metro_TV/stats?days=91", "k-123", 400},
      {"/v1/analytics/sentiment", "k-123", 400},
      {"/v1/analytics/compare?profiles=x:KompasTV", "k-123", 400},
      {"/v1/analytics/compare?profiles=x:KompasTV,x:ghost", "k-123", 404},
      {"/v1/unknown", "k-123", 404},
  };
  for (const Case &c : cases) {
    const Answer a = get(sandbox, c.path, c.key);
    EXPECT_EQ(a.status, c.status) << c.path;
    SCOPED_TRACE(c.path);
    (void)test::parsedJSON(a.body); // always JSON
  }
}

TEST(Sandbox, FiltersAndCountsCredits) {
  Sandbox sandbox;
  const auto total = [](const std::string &body) {
    const json::Value v = test::parsedJSON(body);
    return v.asObject().at("total").asNumber();
  };
  const double all = total(get(sandbox, "/v1/posts").body);
  const double onX = total(get(sandbox, "/v1/posts?platform=x").body);
  const double popular = total(get(sandbox, "/v1/posts?min_likes=10000").body);
  EXPECT_GT(all, 200);
  EXPECT_GT(onX, 0);
  EXPECT_LT(onX, all);
  EXPECT_LT(popular, all);
  // Same question, same answer.
  EXPECT_EQ(get(sandbox, "/v1/analytics/trending?days=30").body,
            get(sandbox, "/v1/analytics/trending?days=30").body);
  const json::Value balance = test::parsedJSON(get(sandbox, "/v1/account/balance").body);
  EXPECT_EQ(balance.asObject().at("credits_used_today").asNumber(), 5);
}

TEST(Sandbox, ReadsItsCommandLine) {
  Sandbox first;
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  const std::string usage =
      "usage: lumaquist-sandbox [--port N] [--key K] [--delay MS] | --help | --version\n";
  const std::string delay =
      "lumaquist-sandbox: --delay takes a number of milliseconds from 0 to 600000, not '";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err; // "out" only its start
  };
  const Case cases[] = {
      {{"--port", port},
       1,
       "",
       "lumaquist-sandbox: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {{"--port=" + port},
       1,
       "",
       "lumaquist-sandbox: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {{"--version"}, 0, "lumaquist-sandbox 1.0.0\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--port"}, 2, "", "lumaquist-sandbox: --port needs a value\n" + usage},
      {{"--port", "70000"},
       2,
       "",
       "lumaquist-sandbox: --port takes a number from 0 to 65535, not '70000'\n" + usage},
      {{"--key", ""},
       2,
       "",
       "lumaquist-sandbox: --key needs a key: requests are checked against it\n" + usage},
      {{"--key="},
       2,
       "",
       "lumaquist-sandbox: --key needs a key: requests are checked against it\n" + usage},
      {{"-p", "8080"}, 2, "", "lumaquist-sandbox: unknown option '-p'\n" + usage},
      {{"--delay", "-1"}, 2, "", delay + "-1'\n" + usage},
      {{"--delay=600001"}, 2, "", delay + "600001'\n" + usage},
      {{"--delay", "1s"}, 2, "", delay + "1s'\n" + usage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.at(0));
    const test::ProcessResult r = runSandbox(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // The first sandbox still answers alone.
  EXPECT_EQ(get(first, "/v1/account/balance").status, 200);
}

TEST(Sandbox, HoldsEveryAnswerWhenAsked) {
  // Held side by side: each answer, the refused ones too, comes no sooner than the delay.
  Sandbox slow("sandbox", {"--delay=300"});
  const auto timed = [&](const char *key) {
    const auto start = std::chrono::steady_clock::now();
    const int status = get(slow, "/v1/account/balance", key).status;
    return std::make_pair(status, std::chrono::steady_clock::now() - start);
  };
  auto other = std::async(std::launch::async, timed, "wrong-key");
  const auto [status, took] = timed("sandbox");
  const auto [otherStatus, otherTook] = other.get();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(otherStatus, 401);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_GE(otherTook, std::chrono::milliseconds(300));
}

TEST(Sandbox, TakesItsOptionsAfterAnEqualsSign) {
  test::ProcessOptions options;
  options.args = {"--port=0", "--key=k-eq"};
  test::ChildProcess sandbox(LUMAQUIST_SANDBOX_PATH, options);
  const std::string url = sandbox.readLine(std::chrono::seconds(10)).value_or("");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  httplib::Client client(url);
  const auto res = client.Get("/v1/account/balance", {{"X-API-Key", "k-eq"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  sandbox.signal(SIGTERM);
  EXPECT_EQ(sandbox.finish(std::chrono::seconds(10)).status, 0);
}

TEST(Sandbox, HonoursThePromisedFilters) {
  Sandbox sandbox;
  const auto totalOf = [&](const std::string &path) {
    const json::Value::Object answer = objectOf(get(sandbox, path).body);
    return answer.at("total").asNumber();
  };
  const double allComments = totalOf("/v1/comments");
  const double byOne = totalOf("/v1/comments?commenter=rina_w");
  EXPECT_GT(byOne, 0);
  EXPECT_LT(byOne, allComments);
  EXPECT_EQ(totalOf("/v1/comments?commenter=nobody_at_all"), 0);
  // Comments speak of their posts, so the words that find posts find comments too, and the
  // post author and date filters narrow them.
  EXPECT_GT(totalOf("/v1/comments?keyword=banjir"), 0);
  EXPECT_GT(totalOf("/v1/comments?post_owner=KompasTV"), 0);
  EXPECT_LT(totalOf("/v1/comments?date_from=2026-12-01"), allComments);
  // Semantic search: filters in the body, and scores graded by overlap.
  const auto results = [&](const std::string &body) {
    const json::Value::Object answer = objectOf(post(sandbox, "/v1/search", body).body);
    return answer.at("results").asArray().size();
  };
  const std::string query = R"("query":"banjir jakarta","limit":100)";
  EXPECT_LT(results("{" + query + R"(,"filters":{"content_type":"article"}})"),
            results("{" + query + "}"));
  EXPECT_LT(results("{" + query + R"(,"filters":{"date_from":"2026-12-01"}})"),
            results("{" + query + "}"));
  EXPECT_EQ(
      post(sandbox, "/v1/search", R"({"query":"x","filters":{"content_type":"video"}})").status,
      400);
  std::set<double> scores;
  const json::Value::Object answer = objectOf(post(sandbox, "/v1/search", "{" + query + "}").body);
  for (const json::Value &hit : answer.at("results").asArray())
    scores.insert(hit.asObject().at("score").asNumber());
  EXPECT_GT(scores.size(), 2u);
}

TEST(Sandbox, CrawlsAnUnknownProfileOnce) {
  Sandbox sandbox;
  const Answer first = get(sandbox, "/v1/profiles/tiktok/brand_new.handle");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(objectOf(first.body).at("status").asString(), "crawl_started");
  const Answer second = get(sandbox, "/v1/profiles/tiktok/brand_new.handle");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(objectOf(second.body).at("name").asString(), "brand_new.handle");
  EXPECT_EQ(get(sandbox, "/v1/profiles/tiktok/brand_new.handle").body, second.body);
  // Another sandbox crawls the same name to the same profile.
  Sandbox other;
  get(other, "/v1/profiles/tiktok/brand_new.handle");
  EXPECT_EQ(get(other, "/v1/profiles/tiktok/brand_new.handle").body, second.body);
  // Once crawled, the profile has statistics (no posts yet) and can be compared.
  const Answer stats = get(sandbox, "/v1/profiles/tiktok/brand_new.handle/stats?days=30");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(objectOf(stats.body).at("post_count").asNumber(), 0);
  EXPECT_EQ(
      get(sandbox, "/v1/analytics/compare?profiles=tiktok:brand_new.handle,x:KompasTV").status,
      200);
  EXPECT_EQ(get(other, "/v1/profiles/tiktok/never_crawled/stats").status, 404);
}

TEST(Sandbox, CountsRequestsAgainstItsRateLimit) {
  Sandbox sandbox;
  const auto remaining = [&] {
    const json::Value::Object balance = objectOf(get(sandbox, "/v1/account/balance").body);
    return balance.at("rate_limit").asObject().at("remaining").asNumber();
  };
  const double before = remaining();
  get(sandbox, "/v1/posts");
  get(sandbox, "/v1/posts?limit=1000"); // refused, but still a request
  EXPECT_EQ(remaining(), before - 3);
}

TEST(Sandbox, FailsTheShareOfAnswersItIsAskedTo) {
  struct Case {
    std::string fail;
    std::string pattern; // of the first 8 requests: "F" failed, "." answered as usual
    int code;
  };
  const Case cases[] = {
      {"429", "FFFFFFFF", 429},    {"503:100", "FFFFFFFF", 503}, {"500:50", ".F.F.F.F", 500},
      {"502:25", "...F...F", 502}, {"504:30", "...F..F.", 504},  {"404:1", "........", 404},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail);
    Sandbox sandbox("sandbox", {"--fail", c.fail});
    std::string pattern;
    for (int i = 0; i < 8; ++i) {
      httplib::Client client(sandbox.url());
      // A request without the key counts too: the failure comes before the key is checked.
      const auto res = i == 1 ? client.Get("/v1/account/balance")
                              : client.Get("/v1/account/balance", {{"X-API-Key", "sandbox"}});
      ASSERT_TRUE(res);
      const bool failed = res->status == c.code;
      pattern += failed ? 'F' : '.';
      if (failed) {
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(objectOf(res->body).at("status").asNumber(), c.code);
        EXPECT_EQ(res->get_header_value("Retry-After"), c.code == 429 || c.code == 503 ? "1" : "");
      } else {
        EXPECT_EQ(res->status, i == 1 ? 401 : 200);
      }
    }
    EXPECT_EQ(pattern, c.pattern);
  }
}

TEST(Sandbox, RefusesAMalformedFailure) {
  const std::string usage =
      "usage: lumaquist-sandbox [--port N] [--key K] [--delay MS] | --help | --version\n";
  const std::string code =
      "lumaquist-sandbox: --fail takes a status from 400 to 599, then optionally :PERCENT, not '";
  const std::string percent =
      "lumaquist-sandbox: --fail takes a percentage from 1 to 100 after its status, not '";
  for (const auto &[arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"--fail=399", code + "399'\n"},
           {"--fail=600", code + "600'\n"},
           {"--fail=abc", code + "abc'\n"},
           {"--fail=:50", code + ":50'\n"},
           {"--fail=429:0", percent + "429:0'\n"},
           {"--fail=429:101", percent + "429:101'\n"},
           {"--fail=429:", percent + "429:'\n"},
           {"--fail=429:5%", percent + "429:5%'\n"},
       }) {
    SCOPED_TRACE(arg);
    const test::ProcessResult r = runSandbox({arg});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, want + usage);
  }
}
