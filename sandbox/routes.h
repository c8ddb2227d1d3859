// The sandbox's REST endpoints: the same paths, parameters and status codes a client of the
// analytics service meets, answered from the sample data.
#pragma once

#include "failures.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lumaquist::sandbox {

/// What the endpoints share: the accepted key, the credit balance that every successful data
/// request draws on, the profiles crawled so far, and the requests of the last minute.
struct SandboxState {
  std::string apiKey;
  /// The keys accepted besides apiKey (--key given more than once). With any, each request
  /// accepted says which key it came with, by the first 8 hexadecimal digits of the key's
  /// SHA-256: in its answer's X-Sandbox-Key header and in a line on standard error.
  std::vector<std::string> moreKeys;
  std::chrono::milliseconds delay{0}; ///< how long every answer is held (--delay)
  FailureRule failure;                ///< which answers fail instead (--fail)
  std::atomic<std::int64_t> creditsUsed{0};
  std::mutex crawlMutex;
  std::set<std::string> crawled; ///< "platform:name" (name in lower case) of crawled profiles
  std::mutex rateMutex;
  std::deque<std::chrono::steady_clock::time_point> lastMinute; ///< when each request came

  /// Notes a request now; the requests of the last minute, this one included.
  std::int64_t countRequest();
};

inline constexpr std::int64_t kStartingCredits = 10000;
inline constexpr std::int64_t kRequestsPerMinute = 600;

/// Registers every endpoint on `server`. A request that --fail picks gets its failure, whatever
/// it asks; any other without the right X-API-Key gets 401.
void installRoutes(httplib::Server &server, SandboxState &state);

} // namespace lumaquist::sandbox
