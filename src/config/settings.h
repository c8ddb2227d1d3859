// The server's settings, read from the environment once at start and checked in one place: one
// table row per variable, with what it accepts and what it does, as the README's Settings table
// and the manual page's ENVIRONMENT section list them.
#pragma once

#include "base/error.h"
#include "config/policy.h"
#include "config/tokens.h"
#include "service/http_client.h"
#include "tools/options.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::config {

/// The largest LUMAQUIST_PARALLEL_CALLS.
inline constexpr std::size_t kMaxParallelCalls = 64;
/// The range of LUMAQUIST_TIMEOUT_SECONDS.
inline constexpr std::size_t kLeastTimeoutSeconds = 1;
inline constexpr std::size_t kGreatestTimeoutSeconds = 600;

/// The most LUMAQUIST_HTTP_MAX_CONNECTIONS.
inline constexpr std::size_t kGreatestConnections = 100000;
/// The ranges of LUMAQUIST_HTTP_MAX_BATCH, LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE and
/// LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS.
inline constexpr std::size_t kGreatestBatch = 10000;
inline constexpr std::size_t kGreatestCallsPerMinute = 1000000;
inline constexpr std::size_t kGreatestDrainDelaySeconds = 3600;

/// What goes to standard error besides start-up refusals (LUMAQUIST_LOG).
enum class LogChoice {
  None,  ///< nothing
  Calls, ///< one line per tool call
};

/// Where remote mode listens (LUMAQUIST_HTTP_LISTEN): an IPv4 address or a bracketed IPv6 one,
/// and a port (0 for any free port), parsed once at start.
struct ListenAddress {
  std::string host; ///< as given, without brackets: how messages and the served URL name it
  bool v6 = false;  ///< an IPv6 address
  /// The address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;
  bool loopback = false; ///< 127.0.0.0/8 or ::1
};

/// An address or a block of them (LUMAQUIST_HTTP_TRUSTED_PROXIES): the first `prefix` bits of
/// `bytes` (4 of them for IPv4, 16 for IPv6).
struct AddressBlock {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  unsigned prefix = 0;

  /// True when `address` (IPv4 or IPv6 text) is in the block.
  bool holds(std::string_view address) const;
};

/// Who may call in remote mode.
enum class HTTPAuth {
  None,       ///< nobody is asked (a loopback listener only)
  Tokens,     ///< a bearer token from LUMAQUIST_HTTP_TOKENS_FILE
  ServiceKey, ///< each client's own service key, as its bearer token
  OAuth,      ///< an access token of LUMAQUIST_OAUTH_ISSUER for LUMAQUIST_OAUTH_RESOURCE
};

/// Remote mode as an OAuth resource server (LUMAQUIST_HTTP_AUTH=oauth).
struct OAuthSettings {
  std::string issuer;   ///< LUMAQUIST_OAUTH_ISSUER: https, or http on a loopback address
  std::string resource; ///< LUMAQUIST_OAUTH_RESOURCE: this endpoint's public URL, the audience
  std::vector<std::string> scopes; ///< LUMAQUIST_OAUTH_SCOPES: what every token must hold
  /// LUMAQUIST_OAUTH_INTROSPECTION=1: tokens that are no JWT are asked about at the issuer's
  /// introspection endpoint, as LUMAQUIST_OAUTH_CLIENT_ID with the secret read from
  /// LUMAQUIST_OAUTH_CLIENT_SECRET_FILE (never printed).
  bool introspection = false;
  std::string clientId;
  std::string clientSecretFile;
  std::string clientSecret;
};

/// Remote mode's settings; `listen` unset means the stdio server.
struct RemoteSettings {
  std::optional<ListenAddress> listen; ///< LUMAQUIST_HTTP_LISTEN
  HTTPAuth auth = HTTPAuth::None;      ///< LUMAQUIST_HTTP_AUTH, LUMAQUIST_HTTP_TOKENS_FILE
  std::string tokensFile;              ///< LUMAQUIST_HTTP_TOKENS_FILE
  /// The tokens of LUMAQUIST_HTTP_TOKENS_FILE, read at start when auth is Tokens and remote
  /// mode is on (the front reads the file again on SIGHUP).
  TokenSet tokens;
  std::vector<std::string> origins; ///< LUMAQUIST_HTTP_ORIGINS: browser origins let in
  /// LUMAQUIST_HTTP_HOSTS: names besides loopback ones the Host header may carry without auth.
  std::vector<std::string> hosts;
  /// LUMAQUIST_HTTP_TRUSTED_PROXIES: peers whose X-Forwarded-For names the client.
  std::vector<AddressBlock> trustedProxies;
  /// LUMAQUIST_LOG with `health`: access lines for /healthz answered 200 too.
  bool logHealth = false;
  std::size_t maxConnections = 1024; ///< LUMAQUIST_HTTP_MAX_CONNECTIONS
  std::size_t maxBatch = 100;        ///< LUMAQUIST_HTTP_MAX_BATCH: messages in one batch
  /// LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE: tool calls one client may make a minute; 0: any.
  std::size_t callsPerMinute = 0;
  /// LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS: how long the listener stays open after SIGTERM, with
  /// /healthz answering 503, so that balancers that learn of a stop by their checks move on.
  std::chrono::seconds drainDelay{0};
  /// LUMAQUIST_HTTP_METRICS_LISTEN: an address that serves /metrics alone (an admin port).
  std::optional<ListenAddress> metricsListen;
  /// LUMAQUIST_HTTP_METRICS_TOKENS_FILE: the tokens a scraper of that address needs; none when
  /// unset.
  std::string metricsTokensFile;
  /// Its tokens, read at start (the front reads the file again on SIGHUP).
  TokenSet metricsTokens;
  OAuthSettings oauth; ///< read when auth is OAuth
  /// LUMAQUIST_HTTP_POLICY_FILE: who may call what, on whose key; none when unset.
  std::string policyFile;
  /// Its policy, read at start in remote mode (the front reads the file again on SIGHUP).
  std::shared_ptr<const Policy> policy;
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
  /// LUMAQUIST_LOG_FORMAT=json: every log line as one JSON object.
  bool logJSON = false;
  /// LUMAQUIST_PROTOCOL=2026-07-28: standard input answers requests of the stateless revision
  /// too (remote mode always does).
  bool statelessStdio = false;
  /// The LUMAQUIST_HTTP_* settings of remote mode.
  RemoteSettings remote;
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
  /// True when the server does not start without it: only the service key, which clients
  /// that bring their own (LUMAQUIST_HTTP_AUTH=service-key) make needless.
  bool required = false;
};

/// Every variable the server reads, in the order they are read and documented.
std::span<const SettingRow> settingRows();

/// The refusal of a setting at start, as it goes to standard error: "Error: VARIABLE WHAT".
Error refusal(std::string_view variable, std::string_view what);
/// The same for a cause that names what it is about (a file and its line, an address):
/// "Error: VARIABLE: CAUSE".
Error refusal(std::string_view variable, const Error &cause);

/// Reads every setting. A refusal is an error whose message is what goes to standard error,
/// one or more lines without the last line feed, naming the variable and what it accepts: the
/// missing key first, then the first bad value.
Expected<Settings> readSettings();

} // namespace lumaquist::config
