// The sandbox service as a client meets it: its announced address, key check, error statuses,
// credits, deterministic data, and a clean stop on SIGTERM.
#include "json/reader.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <poll.h>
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
      {"/v1/profiles/x/nobody", "k-123", 404},
      {"/v1/profiles/x/Metro_TV/stats?days=91", "k-123", 400},
      {"/v1/analytics/sentiment", "k-123", 400},
      {"/v1/analytics/compare?profiles=x:KompasTV", "k-123", 400},
      {"/v1/analytics/compare?profiles=x:KompasTV,x:ghost", "k-123", 404},
      {"/v1/unknown", "k-123", 404},
  };
  for (const Case &c : cases) {
    const Answer a = get(sandbox, c.path, c.key);
    EXPECT_EQ(a.status, c.status) << c.path;
    json::Value body;
    EXPECT_FALSE(json::parse(a.body, body)) << c.path << ": " << a.body; // always JSON
  }
}

TEST(Sandbox, FiltersAndCountsCredits) {
  Sandbox sandbox;
  const auto total = [](const std::string &body) {
    json::Value v;
    EXPECT_FALSE(json::parse(body, v));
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
  json::Value balance;
  ASSERT_FALSE(json::parse(get(sandbox, "/v1/account/balance").body, balance));
  EXPECT_EQ(balance.asObject().at("credits_used_today").asNumber(), 5);
}
