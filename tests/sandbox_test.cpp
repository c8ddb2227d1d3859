// The sandbox service as a client meets it: its announced address, command line, key check,
// error statuses, the filters the tool descriptions promise, crawls, credits, deterministic
// data, and a clean stop on SIGTERM.
#include "support/parsed.h"
#include "json/reader.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumaquist;

namespace {

/// Runs the sandbox for one test and stops it with SIGTERM.
class Sandbox {
public:
  explicit Sandbox(const char *key = "sandbox") {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(LUMAQUIST_SANDBOX_PATH, LUMAQUIST_SANDBOX_PATH, "--port", "0", "--key", key, nullptr);
      _exit(127);
    }
    close(out[1]);
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
      url_.push_back(c);
    close(out[0]);
  }
  ~Sandbox() { stop(); }
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = 0;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_;
  }
  const std::string &url() const { return url_; }

private:
  pid_t pid_ = 0;
  int status_ = -1;
  std::string url_;
};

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
      {"/v1/profiles/myspace/someone", "k-123", 404},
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

TEST(Sandbox, RefusesAPortInUseAndAnswersHelpAndVersion) {
  Sandbox first;
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  const auto run = [](const std::string &args) {
    std::string out;
    FILE *p = popen((std::string(LUMAQUIST_SANDBOX_PATH) + " " + args + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
      out += buf;
    const int status = p ? pclose(p) : -1;
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };
  const auto [busyStatus, busyText] = run("--port " + port);
  EXPECT_EQ(busyStatus, 1);
  EXPECT_EQ(busyText,
            "lumaquist-sandbox: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(run("--version"), std::pair(0, std::string("lumaquist-sandbox 1.0.0\n")));
  const auto [helpStatus, helpText] = run("--help");
  EXPECT_EQ(helpStatus, 0);
  EXPECT_TRUE(helpText.starts_with("usage: lumaquist-sandbox [--port N] [--key K]\n"));
  // The first sandbox still answers alone.
  EXPECT_EQ(get(first, "/v1/account/balance").status, 200);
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
}
