#include "core/metrics.h"

#include "base/version.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace lumaquist::core {

namespace {

/// A number as the text format writes it: integers plainly, others in their shortest form.
std::string number(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : "NaN";
}

/// A label value, escaped as the text format asks: backslash, quote and line feed.
std::string labelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

/// The statuses a service's answer is counted under as they are: those alerts are written on.
constexpr std::array<std::string_view, 10> kStatusesKept = {"200", "400", "401", "403", "404",
                                                            "429", "500", "502", "503", "504"};

/// The status an outcome holds, when it is a number (a service's status) rather than a word.
std::optional<unsigned> statusOf(std::string_view outcome) {
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(outcome.data(), outcome.data() + outcome.size(), status);
  if (outcome.empty() || ec != std::errc() || end != outcome.data() + outcome.size())
    return std::nullopt;
  return status;
}

void header(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void gauge(std::string &out, std::string_view name, std::string_view help, double value) {
  header(out, name, "gauge", help);
  out.append(name).append(" ").append(number(value)).append("\n");
}

/// A counter's sample line: `name{labels} value`.
void sample(std::string &out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

/// The index of `value` in `set`, or `fallback`.
template <std::size_t N>
std::size_t indexIn(const std::array<std::string_view, N> &set, std::string_view value,
                    std::size_t fallback) {
  for (std::size_t i = 0; i < N; ++i)
    if (set[i] == value) return i;
  return fallback;
}

/// The class of an HTTP status the server answered, as an index of kAnswerClasses.
std::size_t answerClass(unsigned status) {
  if (status >= 200 && status < 300) return 0;
  if (status >= 400 && status < 500) return 1;
  if (status >= 500 && status < 600) return 2;
  return 3;
}

/// The whole of a small file under /proc; "" when it cannot be read.
std::string readSmallFile(const char *path) {
  std::string text;
  if (std::FILE *f = std::fopen(path, "re")) {
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
      text.append(block, n);
    std::fclose(f);
  }
  return text;
}

/// The unsigned number that starts `text` (after blanks); 0 when none does.
double leadingNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  unsigned long long n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return static_cast<double>(n);
}

} // namespace

std::optional<ProcessNow> readProcess() {
  // /proc/self/stat: the fields after the command's closing parenthesis (which may itself hold
  // blanks and parentheses) are counted from the state, field 3.
  const std::string stat = readSmallFile("/proc/self/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::size_t at = close + 2; at < stat.size();) {
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    fields.emplace_back(stat.data() + at, end - at);
    at = end + 1;
  }
  // Field n of stat(5) is fields[n - 3].
  if (fields.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessNow now;
  now.cpuSeconds = (leadingNumber(fields[11]) + leadingNumber(fields[12])) / ticks;
  now.virtualBytes = leadingNumber(fields[20]);
  now.residentBytes = leadingNumber(fields[21]) * page;
  // The start is counted in ticks since boot; the boot's time is in /proc/stat.
  const std::string all = readSmallFile("/proc/stat");
  if (const std::size_t btime = all.find("\nbtime "); btime != std::string::npos)
    now.startTimeSeconds =
        leadingNumber(std::string_view(all).substr(btime + 7)) + leadingNumber(fields[19]) / ticks;
  if (DIR *fds = opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent *entry = readdir(fds))
      if (entry->d_name[0] != '.') ++count;
    closedir(fds);
    now.openFds = static_cast<double>(count > 0 ? count - 1 : 0); // not the one reading them
  }
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0)
    now.maxFds = static_cast<double>(files.rlim_cur);
  return now;
}

void DurationHistogram::observe(std::chrono::steady_clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  ++count_;
  sum_ += seconds;
  for (std::size_t i = 0; i < kBounds.size(); ++i)
    if (seconds <= kBounds[i]) {
      ++counts_[i];
      return;
    }
}

void DurationHistogram::write(std::string &out, std::string_view name,
                              std::string_view help) const {
  header(out, name, "histogram", help);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += counts_[i];
    out.append(name).append("_bucket{le=\"").append(number(kBounds[i])).append("\"} ");
    out.append(std::to_string(cumulative)).append("\n");
  }
  out.append(name).append("_bucket{le=\"+Inf\"} ").append(std::to_string(count_)).append("\n");
  out.append(name).append("_sum ").append(number(sum_)).append("\n");
  out.append(name).append("_count ").append(std::to_string(count_)).append("\n");
}

std::string_view outcomeLabel(std::string_view outcome) {
  const std::optional<unsigned> status = statusOf(outcome);
  if (!status) return outcome; // a word of ours: one of a few
  if (std::find(kStatusesKept.begin(), kStatusesKept.end(), outcome) != kStatusesKept.end())
    return outcome;
  constexpr std::array<std::string_view, 4> kClasses = {"2xx", "3xx", "4xx", "5xx"};
  if (*status >= 200 && *status <= 599) return kClasses[*status / 100 - 2];
  return "other";
}

void Metrics::serves(std::string_view route, std::string_view method) {
  auto row = std::find_if(routes_.begin(), routes_.end(),
                          [route](const RouteSeries &r) { return r.route == route; });
  if (row == routes_.end()) row = routes_.insert(routes_.end(), RouteSeries{std::string(route)});
  row->served[indexIn(kMethods, method, kMethods.size() - 1)] = true;
}

void Metrics::reloads(std::string_view file) {
  if (std::none_of(reloads_.begin(), reloads_.end(),
                   [file](const Reloads &r) { return r.file == file; }))
    reloads_.push_back({std::string(file)});
}

void Metrics::requestAnswered(unsigned status, std::string_view route, std::string_view method,
                              std::string_view refusal) {
  ++requests_[status >= 100 && status <= 599 ? status : 0];
  // A few routes and methods: a search that allocates nothing, on every answer.
  auto row = std::find_if(std::next(routes_.begin()), routes_.end(),
                          [route](const RouteSeries &r) { return r.route == route; });
  if (row == routes_.end()) row = routes_.begin();
  ++row->counts[indexIn(kMethods, method, kMethods.size() - 1)][answerClass(status)];
  if (refusal.empty()) return;
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  const std::string_view code(digits,
                              ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
  for (std::size_t i = 0; i < kRefusals.size(); ++i)
    if (kRefusals[i].status == code && kRefusals[i].reason == refusal) {
      ++refusals_[i];
      return;
    }
  ++refusalsElse_[std::pair{status, std::string(refusal)}];
}

void Metrics::callEnded(std::string_view tool, std::string_view outcome, std::size_t bytes,
                        std::chrono::steady_clock::duration took) {
  const std::string_view label = outcomeLabel(outcome);
  auto ofTool = calls_.find(tool);
  if (ofTool == calls_.end()) ofTool = calls_.try_emplace(std::string(tool)).first;
  auto ofOutcome = ofTool->second.find(label);
  if (ofOutcome == ofTool->second.end())
    ofOutcome = ofTool->second.try_emplace(std::string(label)).first;
  ++ofOutcome->second;
  if (const std::size_t i = indexIn(kOutcomes, label, kOutcomes.size()); i < kOutcomes.size())
    ++outcomes_[i];
  else
    ++outcomesElse_[std::string(label)];
  if (const std::optional<unsigned> status = statusOf(outcome)) {
    const std::size_t cls = *status >= 200 && *status <= 599 ? *status / 100 - 2 : 4;
    ++serviceAnswers_[cls];
  }
  bytesReceived_ += bytes;
  durations_.observe(took);
}

void Metrics::tokensReloaded(std::string_view file, bool ok) {
  reloads(file);
  for (Reloads &r : reloads_)
    if (r.file == file) ++(ok ? r.ok : r.failed);
}

std::string Metrics::text(const MetricsNow &now) const {
  std::string out;
  header(out, "lumaquist_http_requests_total", "counter", "HTTP requests answered, by status.");
  for (const auto &[status, count] : requests_)
    out.append("lumaquist_http_requests_total{status=\"")
        .append(status == 0 ? "other" : std::to_string(status))
        .append("\"} ")
        .append(std::to_string(count))
        .append("\n");
  header(out, "lumaquist_tool_calls_total", "counter",
         "Tool calls that ended, by tool and outcome (the service's status, or its class, or "
         "why the call failed).");
  for (const auto &[tool, outcomes] : calls_)
    for (const auto &[outcome, count] : outcomes)
      out.append("lumaquist_tool_calls_total{tool=\"")
          .append(labelValue(tool))
          .append("\",outcome=\"")
          .append(labelValue(outcome))
          .append("\"} ")
          .append(std::to_string(count))
          .append("\n");
  durations_.write(out, "lumaquist_tool_call_duration_seconds",
                   "Time from a tool call's arrival to its answer.");
  waits_.write(out, "lumaquist_call_wait_seconds", "Time a tool call waited for a place.");
  gauge(out, "lumaquist_calls_running", "Tool calls whose service request is in flight.",
        static_cast<double>(now.callsRunning));
  gauge(out, "lumaquist_calls_waiting", "Tool calls waiting for a place.",
        static_cast<double>(now.callsWaiting));
  gauge(out, "lumaquist_http_connections_open", "Open client connections.",
        static_cast<double>(now.connectionsOpen));
  header(out, "lumaquist_service_received_bytes_total", "counter",
         "Body bytes received from the service, as they came.");
  out.append("lumaquist_service_received_bytes_total ")
      .append(std::to_string(bytesReceived_))
      .append("\n");
  header(out, "lumaquist_log_lines_dropped_total", "counter",
         "Log lines dropped because standard error did not take them.");
  out.append("lumaquist_log_lines_dropped_total ")
      .append(std::to_string(now.logLinesDropped))
      .append("\n");
  gauge(out, "lumaquist_draining", "1 once the drain began.", now.draining ? 1 : 0);
  header(out, "lumaquist_build_info", "gauge", "The server's version.");
  out.append("lumaquist_build_info{version=\"")
      .append(labelValue(kProjectVersion))
      .append("\"} 1\n");

  // Series that exist from the start at zero: rate() and increase() see their first event.
  header(out, "lumaquist_http_responses_total", "counter",
         "HTTP requests answered, by route, method and class of status.");
  for (const RouteSeries &row : routes_)
    for (std::size_t m = 0; m < kMethods.size(); ++m)
      for (std::size_t c = 0; c < kAnswerClasses.size(); ++c) {
        const std::uint64_t count = row.counts[m][c];
        const bool always = row.served[m] && c + 1 < kAnswerClasses.size();
        if (!always && count == 0) continue;
        sample(out, "lumaquist_http_responses_total",
               "route=\"" + labelValue(row.route) + "\",method=\"" + std::string(kMethods[m]) +
                   "\",class=\"" + std::string(kAnswerClasses[c]) + "\"",
               count);
      }
  header(out, "lumaquist_http_refusals_total", "counter",
         "Requests refused before they were served, by status and reason.");
  for (std::size_t i = 0; i < kRefusals.size(); ++i)
    sample(out, "lumaquist_http_refusals_total",
           "status=\"" + std::string(kRefusals[i].status) + "\",reason=\"" +
               std::string(kRefusals[i].reason) + "\"",
           refusals_[i]);
  for (const auto &[key, count] : refusalsElse_)
    sample(out, "lumaquist_http_refusals_total",
           "status=\"" + std::to_string(key.first) + "\",reason=\"" + labelValue(key.second) + "\"",
           count);
  header(out, "lumaquist_call_outcomes_total", "counter",
         "Tool calls that ended, by outcome, over every tool.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i)
    sample(out, "lumaquist_call_outcomes_total", "outcome=\"" + std::string(kOutcomes[i]) + "\"",
           outcomes_[i]);
  for (const auto &[label, count] : outcomesElse_)
    sample(out, "lumaquist_call_outcomes_total", "outcome=\"" + labelValue(label) + "\"", count);
  header(out, "lumaquist_service_answers_total", "counter",
         "Answers of the service to tool calls, by class of status.");
  for (std::size_t i = 0; i < kServiceClasses.size(); ++i)
    sample(out, "lumaquist_service_answers_total",
           "class=\"" + std::string(kServiceClasses[i]) + "\"", serviceAnswers_[i]);
  header(out, "lumaquist_calls_running_longer_than", "gauge",
         "Tool calls in flight whose arrival is more than `seconds` seconds ago.");
  for (std::size_t i = 0; i < kSlowCallSeconds.size(); ++i)
    out.append("lumaquist_calls_running_longer_than{seconds=\"")
        .append(std::to_string(kSlowCallSeconds[i]))
        .append("\"} ")
        .append(std::to_string(now.callsRunningLongerThan[i]))
        .append("\n");
  if (!reloads_.empty()) {
    header(out, "lumaquist_tokens_reloads_total", "counter",
           "Reloads of a tokens file on SIGHUP: read, or failed and the tokens in use kept.");
    for (const Reloads &r : reloads_) {
      const std::string file = "file=\"" + labelValue(r.file) + "\",result=";
      sample(out, "lumaquist_tokens_reloads_total", file + "\"ok\"", r.ok);
      sample(out, "lumaquist_tokens_reloads_total", file + "\"failed\"", r.failed);
    }
  }
  if (now.oauth) {
    const OAuthNow &o = *now.oauth;
    gauge(out, "lumaquist_oauth_keys_held", "1 while the OAuth gate holds the issuer's keys.",
          o.keysHeld ? 1 : 0);
    gauge(out, "lumaquist_oauth_keys_age_seconds",
          "Seconds since the key set held was fetched (0 without one).", o.keysAgeSeconds);
    header(out, "lumaquist_oauth_fetches_total", "counter",
           "Requests of the OAuth gate to the issuer that ended, by what they fetched and how.");
    const std::pair<std::string_view, std::uint64_t> fetches[] = {
        {"what=\"metadata\",result=\"ok\"", o.metadataOk},
        {"what=\"metadata\",result=\"failed\"", o.metadataFailed},
        {"what=\"keys\",result=\"ok\"", o.keysOk},
        {"what=\"keys\",result=\"failed\"", o.keysFailed},
        {"what=\"introspection\",result=\"ok\"", o.introspectionsOk},
        {"what=\"introspection\",result=\"failed\"", o.introspectionsFailed}};
    for (const auto &[labels, count] : fetches)
      sample(out, "lumaquist_oauth_fetches_total", labels, count);
  }
  if (now.process) {
    const ProcessNow &p = *now.process;
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes);
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes);
    header(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    out.append("process_cpu_seconds_total ").append(number(p.cpuSeconds)).append("\n");
    gauge(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
    gauge(out, "process_open_fds", "Number of open file descriptors.", p.openFds);
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
  }
  return out;
}

} // namespace lumaquist::core
