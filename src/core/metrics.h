// Remote mode's metrics, served at GET /metrics in the Prometheus text format (version 0.0.4):
// counters and histograms the core and the front feed as requests and calls end, and gauges the
// front reads when scraped. Written here rather than with a client library: the one Debian has
// links the shared C++ runtime, which would cost every stdio session 1.3 MiB and a tenth of its
// start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaquist::core {

/// A histogram of durations in seconds, with fixed buckets.
class DurationHistogram {
public:
  /// The upper bounds of the buckets, in seconds (+Inf is implied).
  static constexpr std::array<double, 13> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60};
  void observe(std::chrono::steady_clock::duration duration);
  /// Appends the series `name` with `# HELP` and `# TYPE` lines.
  void write(std::string &out, std::string_view name, std::string_view help) const;

private:
  std::array<std::uint64_t, kBounds.size()> counts_{}; ///< per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

/// The seconds past which a running call counts as slow, each a gauge of its own: a service that
/// stalls shows while it stalls, not only once the calls time out.
inline constexpr std::array<unsigned, 3> kSlowCallSeconds = {1, 5, 10};

/// The process as /proc shows it at a scrape (process_* series, under their standard names).
struct ProcessNow {
  double residentBytes = 0;
  double virtualBytes = 0;
  double cpuSeconds = 0;       ///< user and system time
  double startTimeSeconds = 0; ///< since the Unix epoch
  double openFds = 0;
  double maxFds = 0; ///< the soft limit
};

/// The OAuth gate's hold on the issuer at a scrape.
struct OAuthNow {
  bool keysHeld = false;
  double keysAgeSeconds = 0; ///< since the key set held was fetched; 0 without one
  /// Fetches from the issuer that ended, by what they fetched and how.
  std::uint64_t metadataOk = 0, metadataFailed = 0;
  std::uint64_t keysOk = 0, keysFailed = 0;
  std::uint64_t introspectionsOk = 0, introspectionsFailed = 0;
};

/// What a scrape reads at the moment it is made.
struct MetricsNow {
  std::size_t callsRunning = 0;
  std::size_t callsWaiting = 0;
  std::size_t connectionsOpen = 0;
  std::size_t logLinesDropped = 0;
  bool draining = false;
  /// Calls running for longer than each of kSlowCallSeconds, counted from their arrival.
  std::array<std::size_t, kSlowCallSeconds.size()> callsRunningLongerThan{};
  std::optional<OAuthNow> oauth = std::nullopt;     ///< with LUMAQUIST_HTTP_AUTH=oauth
  std::optional<ProcessNow> process = std::nullopt; ///< when /proc could be read
};

/// The process's figures from /proc (Linux); none when /proc/self/stat cannot be read.
std::optional<ProcessNow> readProcess();

/// The label a call's outcome is counted under. The statuses people alert on stay as they are
/// (200, 400, 401, 403, 404, 429, 500, 502, 503, 504); any other status of the service is
/// folded into its class ("2xx" to "5xx"), and a number outside 200 to 599 into "other". The
/// outcomes of our own (timeout, connect, tls, proxy, limit, error, cancelled, invalid) stay.
/// So a service that answers every status it can adds at most five labels to the ten.
std::string_view outcomeLabel(std::string_view outcome);

class Metrics {
public:
  /// The outcomes a call can come to (outcomeLabel's set): each is a series from the start.
  static constexpr std::array<std::string_view, 23> kOutcomes = {
      "200",     "400", "401",   "403",   "404",   "429",       "500",    "502",
      "503",     "504", "2xx",   "3xx",   "4xx",   "5xx",       "other",  "timeout",
      "connect", "tls", "proxy", "limit", "error", "cancelled", "invalid"};
  /// The classes of the service's answers.
  static constexpr std::array<std::string_view, 5> kServiceClasses = {"2xx", "3xx", "4xx", "5xx",
                                                                      "other"};
  /// A refused request: its status and why, as the access line's reason= says (or, for those
  /// without one, "too-large", "quota", "busy").
  struct Refusal {
    std::string_view status;
    std::string_view reason;
  };
  /// The refusals the front knows: each is a series from the start.
  static constexpr std::array<Refusal, 19> kRefusals = {{
      {"401", "no-token"},
      {"401", "malformed"},
      {"401", "unknown-token"},
      {"401", "signature"},
      {"401", "unknown-key"},
      {"401", "expired"},
      {"401", "audience"},
      {"401", "issuer"},
      {"401", "inactive"},
      {"403", "origin"},
      {"403", "host"},
      {"403", "scope"},
      {"403", "policy"},
      {"413", "too-large"},
      {"429", "quota"},
      {"503", "busy"},
      {"503", "issuer"},
      {"503", "introspection-busy"},
      {"503", "introspection-rate"},
  }};
  /// The methods a request is counted under; any other is "other".
  static constexpr std::array<std::string_view, 8> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"};
  /// The classes an answer is counted under (the server answers no 1xx or 3xx).
  static constexpr std::array<std::string_view, 4> kAnswerClasses = {"2xx", "4xx", "5xx", "other"};

  /// A listener serves `route` with `method` (one of kMethods): its series exist from now on
  /// at zero, for each class but "other". Called at start, before any request.
  void serves(std::string_view route, std::string_view method);
  /// The tokens file `file` ("tokens", "metrics-tokens") can be reloaded: its reload series
  /// exist from now on at zero.
  void reloads(std::string_view file);

  /// An HTTP request was answered with `status`: one the server chose, so the labels are the
  /// few statuses it answers; a number that is no HTTP status at all counts as "other". `route`
  /// is its row's (one given to serves(), else it counts under "other"), `method` as sent (one
  /// outside kMethods counts as "other"), and `refusal` why it was refused, if it was.
  void requestAnswered(unsigned status, std::string_view route = {}, std::string_view method = {},
                       std::string_view refusal = {});
  /// A tool call ended: its tool, what it came to (the call log's outcome), the bytes received
  /// from the service and how long it took from arrival. A service's status is counted under
  /// outcomeLabel's fixed set, whatever the service answers.
  void callEnded(std::string_view tool, std::string_view outcome, std::size_t bytes,
                 std::chrono::steady_clock::duration took);
  /// A call waited this long for a place before it started (or ran out of time waiting).
  void callWaited(std::chrono::steady_clock::duration waited) { waits_.observe(waited); }
  /// The tokens file `file` was read again on SIGHUP (`ok`), or kept in use (not `ok`).
  void tokensReloaded(std::string_view file, bool ok);

  /// Every series, with the gauges of `now`, in the text format.
  std::string text(const MetricsNow &now) const;

private:
  /// One route's answers, by method and class.
  struct RouteSeries {
    std::string route;
    std::array<bool, kMethods.size()> served{};
    std::array<std::array<std::uint64_t, kAnswerClasses.size()>, kMethods.size()> counts{};
  };
  struct Reloads {
    std::string file;
    std::uint64_t ok = 0, failed = 0;
  };

  std::map<unsigned, std::uint64_t> requests_; ///< by status; 0 stands for "other"
  /// By tool, then outcome: found by their views, so a call allocates only for a new pair.
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> calls_;
  /// By kOutcomes; an outcome outside them (none today) in outcomesElse_.
  std::array<std::uint64_t, kOutcomes.size()> outcomes_{};
  std::map<std::string, std::uint64_t, std::less<>> outcomesElse_;
  std::array<std::uint64_t, kServiceClasses.size()> serviceAnswers_{};
  /// By kRefusals; a reason outside them in refusalsElse_.
  std::array<std::uint64_t, kRefusals.size()> refusals_{};
  std::map<std::pair<unsigned, std::string>, std::uint64_t, std::less<>> refusalsElse_;
  /// "other" first (requests no row took), then the routes served, in the order given.
  std::vector<RouteSeries> routes_ = {RouteSeries{"other", {}, {}}};
  std::vector<Reloads> reloads_;
  DurationHistogram durations_, waits_;
  std::uint64_t bytesReceived_ = 0;
};

} // namespace lumaquist::core
