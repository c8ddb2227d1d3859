#include "failures.h"

#include "render.h"

#include <charconv>

namespace lumaquist::sandbox {

namespace {

/// A number that is the whole of `text`.
bool readWhole(std::string_view text, int &out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

/// The error text of a status, in the service's lower-case words.
std::string_view wordsFor(int code) {
  switch (code) {
  case 400:
    return "bad request";
  case 401:
    return "invalid or missing API key";
  case 403:
    return "forbidden";
  case 404:
    return "not found";
  case 429:
    return "rate limit exceeded";
  case 500:
    return "internal error";
  case 502:
    return "bad gateway";
  case 503:
    return "service unavailable";
  case 504:
    return "gateway timeout";
  default:
    return code < 500 ? "request refused" : "request failed";
  }
}

} // namespace

bool FailureRule::failsNext() {
  if (code == 0) return false;
  const std::uint64_t n = ++requests;
  const auto share = static_cast<std::uint64_t>(percent);
  return n * share / 100 > (n - 1) * share / 100;
}

std::optional<std::string> readFailure(std::string_view value, FailureRule &rule) {
  const std::size_t colon = value.find(':');
  const std::string_view code = value.substr(0, colon);
  int parsed = 0;
  if (!readWhole(code, parsed) || parsed < kMinFailCode || parsed > kMaxFailCode)
    return "--fail takes a status from " + std::to_string(kMinFailCode) + " to " +
           std::to_string(kMaxFailCode) + ", then optionally :PERCENT, not '" + std::string(value) +
           "'";
  int percent = 100;
  if (colon != std::string_view::npos &&
      (!readWhole(value.substr(colon + 1), percent) || percent < 1 || percent > 100))
    return "--fail takes a percentage from 1 to 100 after its status, not '" + std::string(value) +
           "'";
  rule.code = parsed;
  rule.percent = percent;
  return std::nullopt;
}

void replyFailure(httplib::Response &res, int code) {
  replyError(res, code, wordsFor(code));
  if (code == 429 || code == 503) res.set_header("Retry-After", "1");
}

} // namespace lumaquist::sandbox
