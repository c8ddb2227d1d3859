#include "rpc/settings.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace lumaquist::rpc {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.lumaquist.com";
constexpr std::string_view kKeyPageURL = "https://lumaquist.com/dashboard/keys";

/// The variable's value; "" when it is unset.
std::string_view env(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

/// A whole number of decimal digits only, from `low` to `high`; none otherwise.
std::optional<std::size_t> wholeNumber(std::string_view text, std::size_t low, std::size_t high) {
  std::size_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

Error refusal(std::string_view variable, std::string_view what) {
  std::string message = "Error: ";
  message.append(variable).append(" ").append(what);
  return Error(std::move(message));
}

} // namespace

Expected<Settings> readSettings() {
  Settings settings;
  settings.apiKey = env("LUMAQUIST_API_KEY");
  if (settings.apiKey.empty()) {
    std::string message = "Error: LUMAQUIST_API_KEY environment variable is required\n";
    message.append("Get your key at ").append(kKeyPageURL);
    return Error(std::move(message));
  }

  // The default is chosen before trailing slashes go, so a value of only slashes stays empty.
  settings.baseURL = env("LUMAQUIST_API_URL");
  if (settings.baseURL.empty()) settings.baseURL = kDefaultBaseURL;
  while (!settings.baseURL.empty() && settings.baseURL.back() == '/')
    settings.baseURL.pop_back();

  if (const std::string_view calls = env("LUMAQUIST_PARALLEL_CALLS"); !calls.empty()) {
    const std::optional<std::size_t> n = wholeNumber(calls, 1, kMaxParallelCalls);
    if (!n)
      return refusal("LUMAQUIST_PARALLEL_CALLS",
                     "must be a whole number from 1 to " + std::to_string(kMaxParallelCalls));
    settings.parallelCalls = *n;
  }
  return settings;
}

} // namespace lumaquist::rpc
