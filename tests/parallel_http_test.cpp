// Requests side by side on one pool of connections: a connection the service closes while it
// rests between transfers neither keeps the caller's wait awake nor fails the next request.
#include "service/parallel_http.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>

namespace lumaquist::service {
namespace {

using namespace std::chrono_literals;

/// Waits up to `limit` for the descriptor the requests wait on; its revents show what came.
std::vector<pollfd> waitOnce(const ParallelHTTP &http, std::chrono::milliseconds limit) {
  std::vector<pollfd> watched;
  const int timeoutMs = http.watch(watched);
  const int limitMs = static_cast<int>(limit.count());
  ::poll(watched.data(), watched.size(), timeoutMs < 0 ? limitMs : std::min(timeoutMs, limitMs));
  return watched;
}

/// Runs `http` until `ticket` finishes, for at most 10 s.
HTTPResult finish(ParallelHTTP &http, ParallelHTTP::Ticket ticket) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  std::vector<ParallelHTTP::Finished> finished;
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::vector<pollfd> polled = waitOnce(http, 100ms);
    http.advance(polled, finished);
    for (ParallelHTTP::Finished &f : finished)
      if (f.ticket == ticket) return std::move(f.result);
  }
  return Error("did not finish");
}

TEST(ParallelHTTP, AConnectionClosedWhileItRestsIsLeftAndTheNextRequestGoesOnANewOne) {
  test::LoopbackServer service([](const test::RecordedRequest &, test::Connection &c) {
    c.respond(200, "{}"); // kept alive as far as the client knows, then closed
    c.close();
  });
  HTTPSettings settings;
  ParallelHTTP http(settings);
  const HTTPRequest first{"GET", service.url() + "/first"};
  const HTTPResult one = finish(http, http.start(first));
  ASSERT_TRUE(one) << one.error().message();

  // The close reaches the resting socket at most once: after one advance, nothing is ready.
  std::vector<ParallelHTTP::Finished> finished;
  std::vector<pollfd> polled = waitOnce(http, 2s);
  http.advance(polled, finished);
  polled = waitOnce(http, 0ms);
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].revents, 0) << "a closed idle connection keeps the wait awake";

  const HTTPRequest second{"GET", service.url() + "/second"};
  const HTTPResult two = finish(http, http.start(second));
  ASSERT_TRUE(two) << two.error().message();
  const std::vector<test::RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, 2);
}

TEST(ParallelHTTP, ConsecutiveRequestsReuseTheirConnection) {
  test::LoopbackServer service(
      [](const test::RecordedRequest &, test::Connection &c) { c.respond(200, "{}"); });
  HTTPSettings settings;
  ParallelHTTP http(settings);
  for (const char *path : {"/1", "/2", "/3"}) {
    const HTTPRequest request{"GET", service.url() + path};
    const HTTPResult result = finish(http, http.start(request));
    ASSERT_TRUE(result) << result.error().message();
  }
  const std::vector<test::RecordedRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].connection, 1);
}

} // namespace
} // namespace lumaquist::service
