// Sending several requests side by side on the calling thread, over libcurl's multi interface.
// Each request keeps the rules of HTTPClient::send (one time limit, redirects judged hop by hop,
// the proxy of each hop, gzip, the body limit); all of them share one pool of connections and
// one DNS cache. The caller owns the wait: it polls the sockets this asks for beside its own
// descriptors, then hands the outcome back.
#pragma once

#include "service/http_client.h"

#include <cstdint>
#include <memory>
#include <poll.h>
#include <span>
#include <vector>

namespace lumaquist::service {

class ParallelHTTP {
public:
  /// Names one request from start() until it finishes or is cancelled.
  using Ticket = std::uint64_t;

  /// A request that ended, with its result.
  struct Finished {
    Ticket ticket;
    HTTPResult result;
  };

  /// `settings` must outlive this.
  explicit ParallelHTTP(const HTTPSettings &settings);
  ~ParallelHTTP();
  ParallelHTTP(const ParallelHTTP &) = delete;
  ParallelHTTP &operator=(const ParallelHTTP &) = delete;

  /// Starts sending `request`, which must stay where it is until it finishes or is cancelled.
  /// A request that fails before its first transfer finishes at the next run().
  Ticket start(const HTTPRequest &request);

  /// Ends a request that has not finished: its transfer is aborted at once (an HTTP/1.1
  /// connection is closed) and it gives no result. An unknown ticket is ignored.
  void cancel(Ticket ticket);

  /// True when no request is running or waiting to be reported.
  bool idle() const;

  /// Appends the one descriptor that stands for every socket the transfers wait on (an epoll
  /// set) to `watched`, and returns how long a wait may last before libcurl's next timeout, in
  /// milliseconds (-1: no limit, 0: do not wait).
  int watch(std::vector<pollfd> &watched) const;

  /// After the caller's poll(2) over what watch() appended (`polled`, with their revents):
  /// moves the transfers on and appends the requests that ended to `finished`. A failure of
  /// the machinery itself fails the requests it touches, never the process.
  void advance(std::span<const pollfd> polled, std::vector<Finished> &finished);

  /// Fails every request in flight with `error` (the wait itself failed); they are reported
  /// by the next advance().
  void failAll(const Error &error);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace lumaquist::service
