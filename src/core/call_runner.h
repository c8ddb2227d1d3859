// The one runner of tool calls whose requests go out side by side, for every front that runs
// them so (standard input's side-by-side loop, remote mode): the multi client, the calls that
// wait for a place and those that run, the descriptors a front's wait adds for them, the
// limits (places, waiting calls, the time limit counted from arrival), the finish of each call,
// and the flush of the log, all timed on the clock it is given. A front hands it calls and
// hears each answer through the call's completion.
#pragma once

#include "base/clock.h"
#include "core/call_log.h"
#include "core/dispatch.h"
#include "service/parallel_http.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::core {

/// Who hears how a call ended: the front's record of what the call belongs to.
class CallCompletion {
public:
  /// The call put in `slot` ended with `response`, its answer; `outcome` is what it came to,
  /// as the call log names it (the service's status, or a failure class). Called once per
  /// call, never for a call cancelled first.
  virtual void answered(std::size_t slot, rpcResponse response, std::string_view outcome) = 0;
  /// The service answered the call in `slot` with a 429 or 503 whose Retry-After asks to wait
  /// `wait` (read and bounded by the service client): told just before answered(). A front
  /// that can pass it on to its client overrides this; by default it is dropped.
  virtual void askedToWait(std::size_t slot, std::chrono::seconds wait) {
    (void)slot;
    (void)wait;
  }

protected:
  ~CallCompletion() = default;
};

/// The runner's bounds.
struct CallLimits {
  std::size_t maxInFlight = 1; ///< requests in flight at once
  /// Calls that may wait for a place: in all, and of one client. Past either, admit() says
  /// Busy. Standard input's loop never asks (it stops reading instead).
  std::size_t maxWaiting = 1024;
  std::size_t maxWaitingPerClient = 256;
};

class CallRunner {
public:
  /// A tool call to send, and where its answer goes.
  struct Call {
    CallCompletion *completion = nullptr;
    std::size_t slot = 0;
    PendingCall pending; ///< the call, its id and the envelope its answer goes out in
  };

  /// Whether a client's calls may be taken now.
  struct Admission {
    enum class Verdict { Admitted, Busy } verdict = Verdict::Admitted;
    std::chrono::seconds retryAfter{0}; ///< when to try again, for Busy
  };

  /// `context` and `clock` outlive the runner; `log`, when set, is flushed by advance() at
  /// most kLogDelay after a line was added (or at once when a page has gathered).
  CallRunner(const Context &context, CallLimits limits, CallLog *log,
             const Clock &clock = steadyClock());

  /// Whether `count` more calls of `client` may be taken: the waiting bounds.
  Admission admit(std::string_view client, std::size_t count) const;

  /// Takes a call of `client`. It starts when a place is free; a free place goes to the client
  /// with calls waiting that has the fewest running (in turn on a tie), so one client's queue
  /// delays another's call by at most one call. A call still waiting when its time limit (counted
  /// from when it was read) runs out is answered with the time-limit error and never sent.
  void submit(std::string_view client, Call call);

  /// Appends the descriptors a wait must watch for the calls to `watched`, and returns how
  /// long the wait may last in milliseconds (-1: no limit).
  int watch(std::vector<pollfd> &watched);

  /// After the front's poll(2) over what watch() appended (`polled`, with their revents; an
  /// empty span after a wait that saw nothing): moves transfers on, answers the calls that
  /// ended or ran out of time, starts waiting calls, and flushes the log when it is due.
  /// `failed` is set when the wait itself failed: every running call then fails.
  void advance(std::span<const pollfd> polled, bool failed = false);

  /// Ends every waiting or running call of `completion`: its transfer is aborted, the call
  /// log records it as cancelled, and it is never answered.
  void cancelFor(const CallCompletion *completion);
  /// The same for the calls for which `ends(call)` holds.
  template <class Ends> void cancelIf(Ends ends) {
    for (auto &[client, queue] : waiting_)
      std::erase_if(queue, [&](const Waiting &w) {
        if (!ends(w.call)) return false;
        cancelWaiting(w.call);
        return true;
      });
    std::erase_if(running_, [&](Running &r) {
      if (!ends(r.call)) return false;
      cancelRunning(r);
      return true;
    });
    dropEmptyQueues();
  }

  /// Answers every waiting and running call at once with `message` as its error (the drain's
  /// deadline came): no request of theirs goes out any more.
  void endAll(std::string_view message);

  std::size_t waiting() const { return waitingCount_; }
  std::size_t running() const { return running_.size(); }
  bool idle() const { return waitingCount_ == 0 && running_.empty(); }
  /// The running calls that arrived more than `age` ago (for the metrics' slow calls).
  std::size_t runningLongerThan(Clock::Duration age) const;

  /// The longest a line waits in the log before it is written.
  static constexpr std::chrono::milliseconds kLogDelay{100};

private:
  using TimePoint = Clock::TimePoint;
  struct Waiting {
    Call call;
    TimePoint deadline;
  };
  struct Running {
    Call call;
    std::string client;
    service::ParallelHTTP::Ticket ticket = 0;
  };
  void startWaiting();
  std::size_t runningOf(std::string_view client) const;
  /// Answers a call whose time limit ran out while it waited: it is never sent.
  void timedOutWaiting(Call &call);
  void expireWaiting(TimePoint now);
  void finish(Call &call, Expected<Buffer> answer);
  /// Drops a waiting call (the caller takes it out of its queue) and logs it as cancelled.
  void cancelWaiting(const Call &call);
  /// Aborts a running call's transfer (the caller takes it out of the running ones) and logs
  /// it as cancelled.
  void cancelRunning(Running &running);
  void dropEmptyQueues();
  void flushLogWhenDue();

  const Context &context_;
  const CallLimits limits_;
  CallLog *log_;
  const Clock &clock_;
  service::ParallelHTTP http_;
  /// Each client's waiting calls, in arrival order, and the turn of the clients that have any.
  std::map<std::string, std::deque<Waiting>, std::less<>> waiting_;
  std::deque<std::string> turns_;
  std::size_t waitingCount_ = 0;
  std::vector<Running> running_;
  std::vector<service::ParallelHTTP::Finished> finished_;
  std::optional<TimePoint> logDue_;
};

} // namespace lumaquist::core
