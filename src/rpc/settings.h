// The server's settings, read from the environment once at start and checked in one place.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <string>

namespace lumaquist::rpc {

/// The largest LUMAQUIST_PARALLEL_CALLS.
inline constexpr std::size_t kMaxParallelCalls = 64;

struct Settings {
  /// LUMAQUIST_API_KEY, as given (never printed).
  std::string apiKey;
  /// LUMAQUIST_API_URL, or the built-in default when it is unset or empty, without trailing "/".
  std::string baseURL;
  /// LUMAQUIST_PARALLEL_CALLS: how many tool calls may be in flight at once; 0 (unset or
  /// empty) for one request at a time, in order.
  std::size_t parallelCalls = 0;
};

/// Reads every setting. A refusal is an error whose message is what goes to standard error,
/// one or more lines without the last line feed: the missing key first, then the first bad
/// value.
Expected<Settings> readSettings();

} // namespace lumaquist::rpc
