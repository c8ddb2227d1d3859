#include "service/retry_after.h"

#include <algorithm>
#include <array>

namespace lumaquist::service {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// Reads a date's parts left to right; any mismatch leaves it failed for good.
class DateReader {
public:
  explicit DateReader(std::string_view text) : text_(text) {}

  /// The exact text `word` (names are case-sensitive in a date).
  DateReader &literal(std::string_view word) {
    if (ok_ && text_.substr(at_, word.size()) == word)
      at_ += word.size();
    else
      ok_ = false;
    return *this;
  }
  /// Exactly `count` digits.
  DateReader &digits(std::size_t count, int &out) {
    out = 0;
    for (std::size_t i = 0; ok_ && i < count; ++i, ++at_) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9')
        ok_ = false;
      else
        out = out * 10 + (text_[at_] - '0');
    }
    return *this;
  }
  /// A day of the month as asctime writes it: two digits, or a space and one digit.
  DateReader &paddedDay(int &out) {
    if (ok_ && at_ < text_.size() && text_[at_] == ' ') {
      ++at_;
      return digits(1, out);
    }
    return digits(2, out);
  }
  /// One of `names`; `index` gets which.
  template <std::size_t N>
  DateReader &oneOf(const std::array<std::string_view, N> &names, int &index) {
    for (std::size_t i = 0; ok_ && i < N; ++i)
      if (text_.substr(at_, names[i].size()) == names[i]) {
        at_ += names[i].size();
        index = static_cast<int>(i);
        return *this;
      }
    ok_ = false;
    return *this;
  }
  /// "hh:mm:ss".
  DateReader &timeOfDay(int &hour, int &minute, int &second) {
    return digits(2, hour).literal(":").digits(2, minute).literal(":").digits(2, second);
  }
  /// True when every part matched and nothing is left.
  bool whole() const { return ok_ && at_ == text_.size(); }

private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

/// What a date's text holds, before it is checked.
struct DateParts {
  int dayName = -1, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

/// The three forms HTTP allows; false when `text` is none of them.
bool readDate(std::string_view text, DateParts &d, int thisYear) {
  // IMF-fixdate, the form a sender must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (DateReader(text)
          .oneOf(kDayNames, d.dayName)
          .literal(", ")
          .digits(2, d.day)
          .literal(" ")
          .oneOf(kMonthNames, d.month)
          .literal(" ")
          .digits(4, d.year)
          .literal(" ")
          .timeOfDay(d.hour, d.minute, d.second)
          .literal(" GMT")
          .whole())
    return true;
  // The obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than
  // 50 years ahead is the latest past year that ends in those digits.
  if (int yy = 0; DateReader(text)
                      .oneOf(kLongDayNames, d.dayName)
                      .literal(", ")
                      .digits(2, d.day)
                      .literal("-")
                      .oneOf(kMonthNames, d.month)
                      .literal("-")
                      .digits(2, yy)
                      .literal(" ")
                      .timeOfDay(d.hour, d.minute, d.second)
                      .literal(" GMT")
                      .whole()) {
    d.year = thisYear - thisYear % 100 + yy;
    if (d.year > thisYear + 50) d.year -= 100;
    return true;
  }
  // asctime's form: "Sun Nov  6 08:49:37 1994".
  return DateReader(text)
      .oneOf(kDayNames, d.dayName)
      .literal(" ")
      .oneOf(kMonthNames, d.month)
      .literal(" ")
      .paddedDay(d.day)
      .literal(" ")
      .timeOfDay(d.hour, d.minute, d.second)
      .literal(" ")
      .digits(4, d.year)
      .whole();
}

/// The date's instant, when the date exists and its day name is its weekday.
std::optional<sys_seconds> instantOf(const DateParts &d) {
  const year_month_day date{year{d.year}, month{static_cast<unsigned>(d.month + 1)},
                            day{static_cast<unsigned>(d.day)}};
  if (!date.ok() || d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  const sys_days days{date};
  if (weekday{days}.c_encoding() != static_cast<unsigned>(d.dayName)) return std::nullopt;
  return days + hours{d.hour} + minutes{d.minute} + seconds{d.second};
}

/// A wait within the bounds: at least 1 s, at most kMaxRetryAfter.
seconds bounded(seconds wait) {
  return std::clamp(wait, seconds{1}, kMaxRetryAfter);
}

} // namespace

std::optional<seconds> readRetryAfter(std::string_view value, system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Counted only up to just past the bound, so a hundred digits cannot overflow.
    seconds::rep total = 0;
    for (const char c : value)
      total = std::min<seconds::rep>(total * 10 + (c - '0'), kMaxRetryAfter.count() + 1);
    return bounded(seconds{total});
  }
  const int thisYear = static_cast<int>(year_month_day{floor<days>(now)}.year());
  DateParts parts;
  if (!readDate(value, parts, thisYear)) return std::nullopt;
  const std::optional<sys_seconds> at = instantOf(parts);
  if (!at) return std::nullopt;
  // In milliseconds: a date in year 9999 is past what nanoseconds can count.
  return bounded(ceil<seconds>(*at - time_point_cast<milliseconds>(now)));
}

std::string retryAfterClause(seconds wait) {
  return " (retry after " + std::to_string(wait.count()) + " s)";
}

} // namespace lumaquist::service
