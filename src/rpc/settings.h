// The server's settings, read from the environment once at start and checked in one place: one
// table row per variable, with what it accepts and what it does, as the README's Settings table
// and the manual page's ENVIRONMENT section list them.
#pragma once

#include "base/error.h"
#include "service/http_client.h"
#include "tools/options.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lumaquist::rpc {

/// The largest LUMAQUIST_PARALLEL_CALLS.
inline constexpr std::size_t kMaxParallelCalls = 64;
/// The range of LUMAQUIST_TIMEOUT_SECONDS.
inline constexpr std::size_t kLeastTimeoutSeconds = 1;
inline constexpr std::size_t kGreatestTimeoutSeconds = 600;

/// What goes to standard error besides start-up refusals (LUMAQUIST_LOG).
enum class LogChoice {
  None,  ///< nothing
  Calls, ///< one line per tool call
};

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
  /// What every service request shares: LUMAQUIST_TIMEOUT_SECONDS, the proxy variables
  /// (HTTPS_PROXY, HTTP_PROXY and NO_PROXY, upper case first) and SSL_CERT_FILE and
  /// SSL_CERT_DIR (readable and holding certificates, or refused).
  service::HTTPSettings http;
  /// LUMAQUIST_LOG.
  LogChoice log = LogChoice::None;
};

/// One environment variable.
struct SettingRow {
  std::string_view name;
  /// The lower-case spelling read when `name` is unset (the proxy variables); empty if none.
  std::string_view alias;
  /// What values it takes, as the documentation says (literal values in backquotes).
  std::string_view accepts;
  /// True when a bad value is refused at start; false for the values only a request can
  /// judge (the base URL and the proxies), whose faults show in each call's error.
  bool checkedAtStart;
  /// Takes a non-empty value (read from `variable`, the name or its alias) into `settings`, or
  /// refuses it with the line that goes to standard error.
  Error (*read)(std::string_view variable, std::string_view value, Settings &settings);
};

/// Every variable the server reads, in the order they are read and documented.
std::span<const SettingRow> settingRows();

/// Reads every setting. A refusal is an error whose message is what goes to standard error,
/// one or more lines without the last line feed, naming the variable and what it accepts: the
/// missing key first, then the first bad value.
Expected<Settings> readSettings();

} // namespace lumaquist::rpc
