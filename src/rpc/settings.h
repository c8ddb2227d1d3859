// The server's settings, read from the environment once at start and checked in one place.
#pragma once

#include "base/error.h"
#include "service/http_client.h"
#include "service/proxy.h"
#include "tools/options.h"

#include <cstddef>
#include <string>

namespace lumaquist::rpc {

/// The largest LUMAQUIST_PARALLEL_CALLS.
inline constexpr std::size_t kMaxParallelCalls = 64;

/// Every setting. An empty variable counts as unset.
struct Settings {
  /// LUMAQUIST_API_KEY, as given (never printed). Required.
  std::string apiKey;
  /// LUMAQUIST_API_URL, or the built-in default, without trailing "/".
  std::string baseURL;
  /// LUMAQUIST_PARALLEL_CALLS: how many tool calls may be in flight at once, 1 to
  /// kMaxParallelCalls; 0 (unset) for one request at a time, in order.
  std::size_t parallelCalls = 0;
  /// LUMAQUIST_TOOL_ANNOTATIONS (0 or 1), LUMAQUIST_TOOLS (tool names, comma-separated),
  /// LUMAQUIST_ANSWER_LAYOUT (indented or compact) and LUMAQUIST_MAX_ANSWER_BYTES.
  tools::ToolOptions tools;
  /// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (upper case first).
  service::ProxySettings proxies;
  /// SSL_CERT_FILE and SSL_CERT_DIR: readable, or refused.
  service::CAPaths ca;
};

/// Reads every setting. A refusal is an error whose message is what goes to standard error,
/// one or more lines without the last line feed, naming the variable and what it accepts: the
/// missing key first, then the first bad value.
Expected<Settings> readSettings();

} // namespace lumaquist::rpc
