#include "rpc/call_queue.h"

#include <algorithm>

namespace lumaquist::rpc {

void CallQueue::startWaiting() {
  while (running_.size() < maxInFlight_ && !waiting_.empty()) {
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    entry.ticket = http_.start(entry.call->request);
    running_.push_back(std::move(entry));
  }
}

std::optional<CallQueue::Entry> CallQueue::finished(service::ParallelHTTP::Ticket ticket) {
  const auto it = std::find_if(running_.begin(), running_.end(),
                               [ticket](const Entry &e) { return e.ticket == ticket; });
  if (it == running_.end()) return std::nullopt;
  Entry entry = std::move(*it);
  running_.erase(it);
  return entry;
}

bool CallQueue::cancelled(const Entry &entry, bool running) {
  if (running) http_.cancel(entry.ticket);
  recordCancelled(context_, entry.id, *entry.call);
  return true;
}

} // namespace lumaquist::rpc
