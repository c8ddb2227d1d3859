// The sandbox's failures on request (--fail CODE[:PERCENT]): which answers get CODE in place of
// their own, decided by a count of the requests, so the same run fails the same requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaquist::sandbox {

/// The statuses --fail takes: the service's refusals and failures.
inline constexpr int kMinFailCode = 400, kMaxFailCode = 599;

/// Which requests fail, and with what.
struct FailureRule {
  int code = 0;      ///< 0: none fails
  int percent = 100; ///< the share of requests that fail, from 1 to 100
  std::atomic<std::uint64_t> requests{0};

  /// Counts a request; true when it is one of the share that fails. Of every 100 requests in
  /// arrival order, `percent` fail, spread evenly: with 50 the 2nd, 4th, 6th...; with 25 the
  /// 4th, 8th...; with 100 every one.
  bool failsNext();
};

/// Reads "CODE" or "CODE:PERCENT" into `rule`; the reason when it is malformed.
std::optional<std::string> readFailure(std::string_view value, FailureRule &rule);

/// Answers the failure: `code` with a body like the service's own errors,
/// {"error":"...","status":CODE}; a 429 or 503 carries "Retry-After: 1".
void replyFailure(httplib::Response &res, int code);

} // namespace lumaquist::sandbox
