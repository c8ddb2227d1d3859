// The record of a front's tool calls whose requests go out side by side: waiting for a place in
// arrival order, or running, at most so many at once. Both loops that run calls side by side
// (standard input's, and remote mode's) keep their calls here, so a call starts, ends and is
// cancelled the same way whichever front read it.
#pragma once

#include "rpc/dispatch.h"
#include "service/parallel_http.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace lumaquist::rpc {

class CallQueue {
public:
  /// A call and what its front needs to answer it.
  struct Entry {
    const void *owner = nullptr; ///< what it belongs to (remote mode: its HTTP request)
    std::size_t slot = 0;        ///< where its answer goes in the owner's answers
    std::optional<json::Value> id;
    std::unique_ptr<tools::PreparedCall> call;
    service::ParallelHTTP::Ticket ticket = 0; ///< once running
  };

  /// `http` sends the requests; it and `context` outlive the queue.
  CallQueue(const Context &context, service::ParallelHTTP &http, std::size_t maxInFlight)
      : context_(context), http_(http), maxInFlight_(maxInFlight) {}

  /// Queues a call behind those waiting.
  void push(Entry entry) { waiting_.push_back(std::move(entry)); }

  /// Starts waiting calls, in arrival order, while fewer than the maximum run.
  void startWaiting();

  /// The call whose request ended under `ticket`, no longer held here; none when it was
  /// cancelled meanwhile.
  std::optional<Entry> finished(service::ParallelHTTP::Ticket ticket);

  /// Ends every waiting or running call for which `ends(entry)` holds: a running one's
  /// transfer is aborted, and the call log, if any, records each as cancelled.
  template <class Ends> void cancelIf(Ends ends) {
    std::erase_if(waiting_, [&](const Entry &e) { return ends(e) && cancelled(e, false); });
    std::erase_if(running_, [&](const Entry &e) { return ends(e) && cancelled(e, true); });
  }

  std::size_t waiting() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty() && running_.empty(); }

private:
  bool cancelled(const Entry &entry, bool running);

  const Context &context_;
  service::ParallelHTTP &http_;
  const std::size_t maxInFlight_;
  std::deque<Entry> waiting_;
  std::vector<Entry> running_;
};

} // namespace lumaquist::rpc
