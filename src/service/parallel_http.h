// Sending several requests side by side on the calling thread, over libcurl's multi interface.
// Each request keeps the rules of HTTPClient::send (one time limit, redirects judged hop by hop,
// the proxy of each hop, gzip, the body limit); all of them share one pool of connections and
// one DNS cache. The caller's own descriptor (standard input) is watched in the same wait.
#pragma once

#include "service/http_client.h"

#include <cstdint>
#include <memory>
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

  /// Waits until a transfer can move on, libcurl's next timeout comes, or `fd` (when not -1)
  /// has something to read or is closed; then moves the transfers on and appends the requests
  /// that ended to `finished`. Returns true when `fd` is ready to read. A failure of the
  /// machinery itself fails the requests it touches ("..."), never the process.
  bool run(int fd, std::vector<Finished> &finished);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace lumaquist::service
