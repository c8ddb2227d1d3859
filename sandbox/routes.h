// The sandbox's REST endpoints: the same paths, parameters and status codes a client of the
// analytics service meets, answered from the sample data.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace lumaquist::sandbox {

/// What the endpoints share: the accepted key and the credit balance that every successful
/// data request draws on.
struct SandboxState {
  std::string apiKey;
  std::atomic<std::int64_t> creditsUsed{0};
  std::mutex crawlMutex;
  std::set<std::string> crawled; ///< "platform:name" (name in lower case) of crawled profiles
};

inline constexpr std::int64_t kStartingCredits = 10000;

/// Registers every endpoint on `server`. Requests without the right X-API-Key get 401.
void installRoutes(httplib::Server &server, SandboxState &state);

} // namespace lumaquist::sandbox
