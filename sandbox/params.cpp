#include "params.h"

#include "dataset.h"

#include <algorithm>
#include <charconv>

namespace lumaquist::sandbox {

bool isPlatform(std::string_view name) {
  return std::find(std::begin(kPlatforms), std::end(kPlatforms), name) != std::end(kPlatforms);
}

std::string Params::text(const char *name) const {
  return req_.has_param(name) ? req_.get_param_value(name) : std::string();
}

Expected<std::int64_t> Params::integer(const char *name, std::int64_t low, std::int64_t high,
                                       std::int64_t fallback) const {
  const std::string value = text(name);
  if (value.empty()) return fallback;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) {
    return Error(std::string(name) + " must be an integer between " + std::to_string(low) +
                 " and " + std::to_string(high));
  }
  return n;
}

Error unknownPlatform(std::string_view name) {
  std::string list;
  for (std::size_t i = 0; i < std::size(kPlatforms); ++i)
    list.append(i == 0 ? "" : i + 1 == std::size(kPlatforms) ? " or " : ", ").append(kPlatforms[i]);
  return Error("unknown platform '" + std::string(name) + "': use " + list);
}

Expected<std::string> Params::platform() const {
  std::string value = text("platform");
  if (!value.empty() && !isPlatform(value)) return unknownPlatform(value);
  return value;
}

Expected<std::pair<int, int>> Params::dateRange() const {
  int from = kDaysOfData, to = 0;
  for (const auto &[name, slot] : {std::pair{"date_from", &from}, std::pair{"date_to", &to}}) {
    const std::string value = text(name);
    if (value.empty()) continue;
    const std::optional<int> daysAgo = daysAgoOf(value);
    if (!daysAgo) return Error(std::string(name) + " must be a date as YYYY-MM-DD");
    *slot = *daysAgo;
  }
  return std::pair{from, to};
}

Expected<Window> readWindow(const Params &params, bool withLimit) {
  Window window;
  const Expected<std::int64_t> days = params.days();
  if (!days) return days.error();
  window.days = *days;
  if (withLimit) {
    const Expected<std::int64_t> limit = params.limit();
    if (!limit) return limit.error();
    window.limit = *limit;
  }
  Expected<std::string> platform = params.platform();
  if (!platform) return platform.error();
  window.platform = std::move(*platform);
  return window;
}

} // namespace lumaquist::sandbox
