// The loop's one wait: poll(2)'s interface over an epoll set that stays registered between
// waits. The loop waits on the same few long-lived descriptors every turn (each daemon's epoll,
// the signals, the hang-ups, the calls' and the gate's epolls); poll(2) would hang each on a
// wait queue and take it off again every time.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <vector>

namespace lumaquist::http {

class WaitSet {
public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet &) = delete;
  WaitSet &operator=(const WaitSet &) = delete;

  /// As poll(2): waits up to `timeoutMs` (-1: no limit) for any of `watched`, fills in each
  /// one's revents and returns how many have any, or -1 with errno set. The descriptors must
  /// stay open while they are in the set: one that leaves `watched` leaves the set.
  int wait(std::vector<pollfd> &watched, int timeoutMs);

private:
  /// Brings the epoll set in step with `watched`.
  void track(const std::vector<pollfd> &watched);

  int epoll_;
  std::vector<pollfd> registered_; ///< what the epoll set holds, with the events asked
  std::vector<epoll_event> ready_; ///< one wait's ready descriptors, kept for its memory
};

} // namespace lumaquist::http
