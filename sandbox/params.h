// Reading an endpoint's query parameters with the checks the service applies: each reader gives
// the value or the error that becomes the 400 answer.
#pragma once

#include "base/error.h"

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lumaquist::sandbox {

/// True for the names of the seven platforms.
bool isPlatform(std::string_view name);

/// The 400 answer's message for a platform that is none of the seven.
Error unknownPlatform(std::string_view name);

/// The query parameters of one request.
class Params {
public:
  explicit Params(const httplib::Request &req) : req_(req) {}

  /// The parameter as sent, or "" when absent.
  std::string text(const char *name) const;

  /// An integer within [low, high], `fallback` when absent; "<name> must be an integer between
  /// <low> and <high>" otherwise.
  Expected<std::int64_t> integer(const char *name, std::int64_t low, std::int64_t high,
                                 std::int64_t fallback) const;

  /// "platform": "" when absent, else one of the seven names.
  Expected<std::string> platform() const;

  /// "days": a period of 1 to 90 days, 7 when absent.
  Expected<std::int64_t> days() const { return integer("days", 1, 90, 7); }
  /// "limit": a list of 1 to 100 items, 20 when absent.
  Expected<std::int64_t> limit() const { return integer("limit", 1, 100, 20); }

  /// "date_from" and "date_to" as the oldest and newest day of the range, in days before
  /// today; the whole data set when absent.
  Expected<std::pair<int, int>> dateRange() const;

private:
  const httplib::Request &req_;
};

/// What the analytics endpoints read: a period, a list length (where they list) and a
/// platform, checked in that order.
struct Window {
  std::int64_t days = 7;
  std::int64_t limit = 20;
  std::string platform;

  /// True when `platform` passes the platform filter (every platform without one).
  bool takesPlatform(std::string_view other) const { return platform.empty() || other == platform; }
  /// True for content `daysAgo` days old on `other`: inside the period and the filter.
  bool covers(std::int64_t daysAgo, std::string_view other) const {
    return daysAgo < days && takesPlatform(other);
  }
};
Expected<Window> readWindow(const Params &params, bool withLimit);

} // namespace lumaquist::sandbox
