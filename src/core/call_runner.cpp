#include "core/call_runner.h"

#include "service/api_client.h"

#include <algorithm>

namespace lumaquist::core {

namespace {

/// A log that has gathered this much is written at once.
constexpr std::size_t kLogPageBytes = 4096;

} // namespace

CallRunner::CallRunner(const Context &context, CallLimits limits, CallLog *log, const Clock &clock)
    : context_(context), limits_(limits), log_(log), clock_(clock),
      http_(context.client.httpSettings()) {}

CallRunner::Admission CallRunner::admit(std::string_view client, std::size_t count) const {
  Admission admission;
  const auto queue = waiting_.find(client);
  const std::size_t ofClient = queue == waiting_.end() ? 0 : queue->second.size();
  // Calls that start at once never wait; the rest count against the bounds.
  const std::size_t freePlaces = running_.size() + waitingCount_ < limits_.maxInFlight
                                     ? limits_.maxInFlight - running_.size() - waitingCount_
                                     : 0;
  const std::size_t wouldWait = count > freePlaces ? count - freePlaces : 0;
  if (waitingCount_ + wouldWait > limits_.maxWaiting ||
      ofClient + wouldWait > limits_.maxWaitingPerClient) {
    admission.verdict = Admission::Verdict::Busy;
    admission.retryAfter = std::chrono::seconds(1);
  }
  return admission;
}

void CallRunner::submit(std::string_view client, Call call) {
  const TimePoint deadline =
      call.pending.prepared->started + context_.client.httpSettings().timeout;
  const auto queue = waiting_.try_emplace(std::string(client)).first;
  if (queue->second.empty()) turns_.push_back(queue->first);
  queue->second.push_back({std::move(call), deadline});
  ++waitingCount_;
  startWaiting();
}

void CallRunner::startWaiting() {
  while (running_.size() < limits_.maxInFlight && !turns_.empty()) {
    // Of the clients with calls waiting, the one with the fewest running starts its oldest
    // call (the earliest in the turns on a tie), then goes to the back of the turns if it has
    // more: a client that just came never waits behind another's queue.
    auto turn = turns_.begin();
    std::size_t fewest = runningOf(*turn);
    for (auto it = std::next(turns_.begin()); it != turns_.end() && fewest > 0; ++it)
      if (const std::size_t n = runningOf(*it); n < fewest) {
        fewest = n;
        turn = it;
      }
    const std::string client = std::move(*turn);
    turns_.erase(turn);
    const auto queue = waiting_.find(client);
    Waiting next = std::move(queue->second.front());
    queue->second.pop_front();
    --waitingCount_;
    if (queue->second.empty())
      waiting_.erase(queue);
    else
      turns_.push_back(client);
    const TimePoint now = clock_.now();
    if (context_.metrics) context_.metrics->callWaited(now - next.call.pending.prepared->started);
    if (now >= next.deadline) {
      timedOutWaiting(next.call);
      continue;
    }
    next.call.pending.prepared->request.deadline = next.deadline;
    Running running{std::move(next.call), client, 0};
    running.ticket = http_.start(running.call.pending.prepared->request);
    running_.push_back(std::move(running));
  }
}

std::size_t CallRunner::runningLongerThan(Clock::Duration age) const {
  const TimePoint before = clock_.now() - age;
  return static_cast<std::size_t>(
      std::count_if(running_.begin(), running_.end(), [before](const Running &r) {
        return r.call.pending.prepared->started < before;
      }));
}

std::size_t CallRunner::runningOf(std::string_view client) const {
  // At most maxInFlight (64) calls run: counting them is cheaper than keeping a count.
  return static_cast<std::size_t>(std::count_if(
      running_.begin(), running_.end(), [client](const Running &r) { return r.client == client; }));
}

void CallRunner::timedOutWaiting(Call &call) {
  call.pending.prepared->stats.failure = service::FailureClass::Timeout;
  finish(call, wrap(service::kRequestFailed,
                    Error(service::timeLimitMessage(context_.client.httpSettings().timeout))));
}

void CallRunner::expireWaiting(TimePoint now) {
  // Within a client's queue the deadlines come in arrival order: only fronts can be due.
  for (auto &[client, queue] : waiting_) {
    while (!queue.empty() && queue.front().deadline <= now) {
      Call call = std::move(queue.front().call);
      queue.pop_front();
      --waitingCount_;
      if (context_.metrics) context_.metrics->callWaited(now - call.pending.prepared->started);
      timedOutWaiting(call);
    }
  }
  dropEmptyQueues();
}

void CallRunner::dropEmptyQueues() {
  std::erase_if(turns_, [&](const std::string &client) {
    const auto queue = waiting_.find(client);
    return queue == waiting_.end() || queue->second.empty();
  });
  std::erase_if(waiting_, [](const auto &entry) { return entry.second.empty(); });
}

void CallRunner::finish(Call &call, Expected<Buffer> answer) {
  if (const std::chrono::seconds wait = call.pending.prepared->stats.retryAfter; wait.count() > 0)
    call.completion->askedToWait(call.slot, wait);
  rpcResponse response = finishCall(context_, call.pending, std::move(answer));
  call.completion->answered(call.slot, std::move(response),
                            tools::outcomeOf(*call.pending.prepared));
}

int CallRunner::watch(std::vector<pollfd> &watched) {
  int timeoutMs = http_.watch(watched);
  const TimePoint now = clock_.now();
  const auto tighten = [&timeoutMs, now](TimePoint due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    const int leftMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
  };
  for (const auto &[client, queue] : waiting_)
    tighten(queue.front().deadline);
  if (log_ && log_->pending() > 0) {
    if (!logDue_) logDue_ = now + kLogDelay;
    tighten(*logDue_);
  }
  return timeoutMs;
}

void CallRunner::advance(std::span<const pollfd> polled, bool failed) {
  if (failed) http_.failAll(Error("cannot wait for the service's answers"));
  http_.advance(polled, finished_);
  for (service::ParallelHTTP::Finished &f : finished_) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&f](const Running &r) { return r.ticket == f.ticket; });
    if (it == running_.end()) continue; // cancelled meanwhile
    Call call = std::move(it->call);
    running_.erase(it);
    finish(call, service::APIClient::answerOf(std::move(f.result)));
  }
  finished_.clear();
  if (waitingCount_ > 0) expireWaiting(clock_.now());
  startWaiting();
  flushLogWhenDue();
}

void CallRunner::flushLogWhenDue() {
  if (!log_ || log_->pending() == 0) {
    logDue_.reset();
    if (log_) log_->flush(); // a count of dropped lines may still wait for room
    return;
  }
  const TimePoint now = clock_.now();
  if (!logDue_) logDue_ = now + kLogDelay;
  if (log_->pending() >= kLogPageBytes || now >= *logDue_) {
    log_->flush();
    logDue_.reset();
  }
}

void CallRunner::cancelWaiting(const Call &call) {
  recordCancelled(context_, call.pending);
  --waitingCount_;
}

void CallRunner::cancelRunning(Running &running) {
  http_.cancel(running.ticket);
  recordCancelled(context_, running.call.pending);
}

void CallRunner::cancelFor(const CallCompletion *completion) {
  cancelIf([completion](const Call &call) { return call.completion == completion; });
}

void CallRunner::endAll(std::string_view message) {
  std::vector<Call> cut;
  for (auto &[client, queue] : waiting_)
    for (Waiting &w : queue)
      cut.push_back(std::move(w.call));
  waiting_.clear();
  turns_.clear();
  waitingCount_ = 0;
  for (Running &r : running_) {
    http_.cancel(r.ticket);
    cut.push_back(std::move(r.call));
  }
  running_.clear();
  for (Call &call : cut)
    finish(call, wrap(service::kRequestFailed, Error(std::string(message))));
}

} // namespace lumaquist::core
