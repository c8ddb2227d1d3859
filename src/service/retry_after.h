// The service's Retry-After on a 429 or 503: how long it asks a client to wait before it tries
// again. Only what the header may hold is taken (a number of seconds or an HTTP date), bounded,
// so that nothing else the service wrote reaches an error text or a header of ours.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumaquist::service {

/// The longest wait passed on: a day. A service that asks for more is reported as asking a day.
inline constexpr std::chrono::seconds kMaxRetryAfter{86400};

/// True for the statuses whose Retry-After says when a call is worth sending again.
constexpr bool asksToWait(long status) {
  return status == 429 || status == 503;
}

/// The wait a Retry-After value asks for, from 1 s to kMaxRetryAfter: digits alone (seconds),
/// or an HTTP date in any of its three forms (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
/// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"), counted from `now`
/// and rounded up. A wait of 0 or a date already past reads as 1 s, the shortest worth
/// reporting; anything else (blanks inside, a sign, a fraction, a date that does not exist)
/// gives none. Allocates nothing, so it may run inside a transfer's callback.
std::optional<std::chrono::seconds> readRetryAfter(std::string_view value,
                                                   std::chrono::system_clock::time_point now);

/// What an error text gets for a wait: " (retry after 30 s)".
std::string retryAfterClause(std::chrono::seconds wait);

} // namespace lumaquist::service
