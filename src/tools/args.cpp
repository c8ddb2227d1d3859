#include "tools/args.h"

#include "json/reader.h"
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace lumaquist::tools {

namespace {

const json::Value *find(const Arguments &args, std::string_view key) {
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

/// Truncates toward zero, clamping to the 64-bit range (2^63 itself is out of range).
std::int64_t truncated(double d) {
  constexpr double kLimit = 9223372036854775808.0; // 2^63
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

/// Appends `value` the way printf's %g does with the shortest round-trip digits ("G" for that
/// general format): plain decimal, or exponent form with at least two exponent digits when the
/// exponent is below -4 or at least 6.
void appendShortestG(std::string &out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  const json::ShortestDigits d = json::shortestDigits(value);
  if (d.exponent >= -4 && d.exponent < 6) {
    json::appendPlainDecimal(out, d);
    return;
  }
  json::appendExponentForm(out, d, 2);
}

} // namespace

Error readArguments(std::string_view raw, Arguments &out) {
  out.clear();
  if (raw.empty()) return {};
  json::Value value;
  if (Error e = json::parse(raw, value)) return e;
  if (value.isNull()) return {};
  if (value.kind() != json::Value::Kind::Object) {
    std::string message = "expected a JSON object, found ";
    message += json::describe(value.kind());
    return Error(std::move(message));
  }
  out = std::move(value.asObject());
  return {};
}

std::string strArg(const Arguments &args, std::string_view key) {
  const json::Value *v = find(args, key);
  if (!v) return {};
  std::string out;
  switch (v->kind()) {
  case json::Value::Kind::String:
    return v->asString();
  case json::Value::Kind::Number:
    appendShortestG(out, v->asNumber());
    return out;
  case json::Value::Kind::Bool:
    return v->asBool() ? "true" : "false";
  case json::Value::Kind::Null:
    return "<nil>";
  default:
    json::Writer(out).value(*v);
    return out;
  }
}

std::int64_t intArg(const Arguments &args, std::string_view key) {
  const json::Value *v = find(args, key);
  if (!v) return 0;
  if (v->kind() == json::Value::Kind::Number) return truncated(v->asNumber());
  if (v->kind() != json::Value::Kind::String) return 0;
  std::string_view text = v->asString();
  // from_chars takes a leading '-' but not '+'; a '+' may only be followed by digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

service::Query toStringMap(const Arguments &args) {
  service::Query query;
  for (const auto &[key, value] : args) {
    switch (value.kind()) {
    case json::Value::Kind::Bool:
      query[key] = value.asBool() ? "true" : "false";
      break;
    case json::Value::Kind::Number:
      query[key] = std::to_string(truncated(value.asNumber()));
      break;
    case json::Value::Kind::String:
      if (!value.asString().empty()) query[key] = value.asString();
      break;
    default: // null, arrays and objects have no query form
      break;
    }
  }
  return query;
}

} // namespace lumaquist::tools
