// The concurrent loop (LUMAQUIST_PARALLEL_CALLS) through the built server over real pipes,
// against a service on 127.0.0.1 that holds its answers until the test releases them: calls
// side by side, what never waits, cancellation, the end of input, and a hostile answer beside
// a normal one. That answers never wait behind a held call is checked in the one-at-a-time
// loop too.
#include "front/stdio/line_reader.h"
#include "support/gzip_maker.h"
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/parsed.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

using namespace lumaquist;
using namespace lumaquist::test;
using namespace std::chrono_literals;

namespace {

/// The path the service turns into a gzip bomb of 1 GiB.
const std::string kBombPath = "/v1/posts/666";

/// A service that holds every answer until release(), and notes the requests whose client
/// hung up while they were held.
class HeldService {
public:
  HeldService() : server_([this](const RecordedRequest &r, Connection &c) { serve(r, c); }) {}

  std::string url() const { return server_.url(); }
  void release() { released_ = true; }

  /// The targets of the requests seen so far, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const RecordedRequest &r : server_.requests())
      out.push_back(r.target);
    return out;
  }

  /// True once `count` requests have arrived, within `limit`.
  bool sawRequests(std::size_t count, std::chrono::milliseconds limit = 10s) const {
    return eventually(limit, [&] { return server_.requests().size() >= count; });
  }

  /// True once the client has closed the connection of the held request for `target`.
  bool sawHangUp(const std::string &target, std::chrono::milliseconds limit = 10s) const {
    return eventually(limit, [&] {
      const std::lock_guard lock(mutex_);
      return std::count(hungUp_.begin(), hungUp_.end(), target) > 0;
    });
  }

private:
  void serve(const RecordedRequest &r, Connection &c) {
    while (!released_ && server_.running()) {
      if (c.peerClosed(20ms)) {
        const std::lock_guard lock(mutex_);
        hungUp_.push_back(r.target);
        return;
      }
    }
    if (r.target == kBombPath) return sendGzipBomb(c, std::size_t{1} << 30);
    c.respond(200, R"({"path":")" + r.target + R"("})");
  }

  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> hungUp_;
  LoopbackServer server_; // last: its threads use the members above
};

/// The server under test with LUMAQUIST_PARALLEL_CALLS set, against a held service.
struct Session {
  Session(const std::string &parallelCalls, std::size_t addressSpaceLimit)
      : server(serverPath(), [&] {
          ProcessOptions options =
              serverOptions(service.url(), {"LUMAQUIST_PARALLEL_CALLS=" + parallelCalls});
          options.addressSpaceLimit = addressSpaceLimit;
          return options;
        }()) {}

  /// Sends get_post calls with these ids (their targets are /v1/posts/<id>).
  void call(std::initializer_list<int> ids) {
    for (int id : ids)
      EXPECT_TRUE(server.write(test::call(id, "get_post", R"({"id":)" + std::to_string(id) + "}")));
  }
  void cancel(int id) {
    EXPECT_TRUE(server.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                             R"("params":{"requestId":)" +
                             std::to_string(id) +
                             R"(,"reason":"user"}})"
                             "\n"));
  }
  /// The ids of the next `count` answers, in the order they came.
  std::vector<int> answers(std::size_t count) {
    std::vector<int> ids;
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<std::string> line = server.readLine(20s);
      if (!line) break;
      const json::Value v = parsedJSON(*line);
      ids.push_back(static_cast<int>(v.asObject().at("id").asNumber()));
      const auto [text, isError] = textOf(*line);
      texts.push_back(text);
    }
    return ids;
  }

  HeldService service;
  ChildProcess server;
  std::vector<std::string> texts; ///< of the answers read so far
};

std::vector<int> sorted(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

} // namespace

TEST(ConcurrentCalls, SideBySideCancellableAndNeverLosingAnAnswer) {
  struct Case {
    const char *name;
    const char *parallelCalls;
    std::function<void(Session &)> play;
    std::size_t addressSpaceLimit = 0;
  };
  const auto answeredBeforeHeldCall = [](Session &s) {
    EXPECT_TRUE(s.server.write(ping(1) + test::call(2, "get_post", R"({"id":2})")));
    ASSERT_TRUE(s.service.sawRequests(1));
    EXPECT_EQ(s.server.readLine(10s), pong(1));
    s.service.release();
    EXPECT_EQ(s.answers(1), (std::vector<int>{2}));
  };
  const Case cases[] = {
      {"K calls reach the service before any is answered, each answered once", "4",
       [](Session &s) {
         s.call({1, 2, 3, 4});
         ASSERT_TRUE(s.service.sawRequests(4));
         EXPECT_EQ(s.server.readLine(200ms), std::nullopt);
         s.service.release();
         EXPECT_EQ(sorted(s.answers(4)), (std::vector<int>{1, 2, 3, 4}));
         for (const std::string &text : s.texts)
           EXPECT_TRUE(text.starts_with("{\n  \"path\": \"/v1/posts/")) << text;
       }},
      {"a ping behind a held call is answered first", "2",
       [](Session &s) {
         s.call({1});
         EXPECT_TRUE(s.server.write(ping(2)));
         EXPECT_EQ(s.server.readLine(10s), pong(2));
         s.service.release();
         EXPECT_EQ(s.answers(1), (std::vector<int>{1}));
       }},
      // Answers collect until the loop would wait: a call held by the service must not hold
      // back the answers before it, in either loop ("" is the one-at-a-time loop).
      {"an answer read with a held call goes out first, one at a time", "", answeredBeforeHeldCall},
      {"an answer read with a held call goes out first, side by side", "2", answeredBeforeHeldCall},
      {"a cancelled call's connection closes and it gets no answer", "4",
       [](Session &s) {
         s.call({1, 2});
         ASSERT_TRUE(s.service.sawRequests(2));
         s.cancel(1);
         EXPECT_TRUE(s.service.sawHangUp("/v1/posts/1"));
         s.service.release();
         EXPECT_EQ(s.answers(1), (std::vector<int>{2}));
       }},
      {"a cancelled waiting call is never sent", "1",
       [](Session &s) {
         s.call({1, 2, 3});
         ASSERT_TRUE(s.service.sawRequests(1));
         s.cancel(2);
         s.cancel(7); // unknown: ignored
         EXPECT_TRUE(s.server.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                    R"("params":{"requestId":"1"}})"
                                    "\n")); // "1" is not 1
         EXPECT_TRUE(s.server.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                    R"("params":[1]})"
                                    "\n")); // malformed: ignored
         EXPECT_TRUE(s.server.write(ping(9)));
         EXPECT_EQ(s.server.readLine(10s), pong(9));
         s.service.release();
         EXPECT_EQ(s.answers(2), (std::vector<int>{1, 3}));
         EXPECT_EQ(s.service.targets(), (std::vector<std::string>{"/v1/posts/1", "/v1/posts/3"}));
       }},
      {"at the end of input the calls in flight are still answered", "4",
       [](Session &s) {
         s.call({1, 2, 3});
         ASSERT_TRUE(s.service.sawRequests(3));
         s.server.closeInput();
         std::this_thread::sleep_for(200ms); // the server meets the end of its input first
         s.service.release();
         EXPECT_EQ(sorted(s.answers(3)), (std::vector<int>{1, 2, 3}));
       }},
      {"a line too long ends the input behind the calls in flight", "4",
       [](Session &s) {
         s.call({1, 2});
         ASSERT_TRUE(s.service.sawRequests(2));
         EXPECT_TRUE(s.server.write(std::string(stdio::kLineBufferSize, 'x')));
         s.server.write("\n" + ping(9), 1s); // never read
         s.service.release();
         EXPECT_EQ(sorted(s.answers(2)), (std::vector<int>{1, 2}));
       }},
      {"a host that does not read its answers holds up no call", "4",
       [](Session &s) {
         // 1.1 MB of answers that nobody reads fill the pipe (1 MiB); the call written after
         // them still reaches the service, and every answer comes once the host reads.
         std::string pings;
         for (int i = 0; i < 30000; ++i)
           pings += ping(100000 + i);
         EXPECT_TRUE(s.server.writeOnly(pings + test::call(1, "get_post", R"({"id":1})"), 20s));
         EXPECT_TRUE(s.service.sawRequests(1));
         s.service.release();
         for (int i = 0; i < 30000; ++i)
           ASSERT_TRUE(s.server.skipLine(20s));
         EXPECT_EQ(s.answers(1), (std::vector<int>{1}));
       }},
      {"a gzip bomb fails its own call only", "4",
       [](Session &s) {
         s.service.release();
         s.call({666, 2});
         const std::vector<int> ids = s.answers(2);
         ASSERT_EQ(sorted(ids), (std::vector<int>{2, 666}));
         for (std::size_t i = 0; i < ids.size(); ++i) {
           SCOPED_TRACE(ids[i]);
           EXPECT_EQ(s.texts[i].starts_with("Error: read response: "), ids[i] == 666)
               << s.texts[i].substr(0, 200);
         }
         EXPECT_TRUE(s.server.write(ping(9)));
         EXPECT_EQ(s.server.readLine(10s), pong(9));
       },
#if !defined(__SANITIZE_ADDRESS__)
       // AddressSanitizer reserves terabytes of address space, so only the plain build runs
       // under the cap.
       std::size_t{1} << 30
#endif
      },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.parallelCalls, c.addressSpaceLimit);
    c.play(session);
    const ProcessResult end = session.server.finish(60s);
    EXPECT_EQ(end.out, ""); // nothing more than the answers read
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.status, 0);
  }
}

TEST(ConcurrentCalls, RefusesBadValues) {
  const std::string refusal =
      "Error: LUMAQUIST_PARALLEL_CALLS must be a whole number from 1 to 64\n";
  // The widest values and an empty one (unset) are accepted; everything else is refused.
  const std::pair<const char *, bool> rows[] = {
      {"0", false},  {"65", false}, {"-1", false},  {"+4", false},  {" 4", false},
      {"4 ", false}, {"4x", false}, {"1.5", false}, {"abc", false}, {"99999999999999999999", false},
      {"1", true},   {"64", true},  {"08", true},   {"", true},
  };
  for (const auto &[value, accepted] : rows) {
    SCOPED_TRACE(value);
    ProcessOptions options;
    options.env = {"LUMAQUIST_API_KEY=k", std::string("LUMAQUIST_PARALLEL_CALLS=") + value};
    options.input = ping(1);
    const ProcessResult r = runProcess(serverPath(), options);
    EXPECT_EQ(r.status, accepted ? 0 : 1);
    EXPECT_EQ(r.out, accepted ? pong(1) + "\n" : "");
    EXPECT_EQ(r.err, accepted ? "" : refusal);
  }
  // The key is checked first.
  ProcessOptions noKey;
  noKey.env = {"LUMAQUIST_PARALLEL_CALLS=0"};
  EXPECT_TRUE(runProcess(serverPath(), noKey).err.starts_with("Error: LUMAQUIST_API_KEY"));
}
