#include "json/numbers.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace lumaquist::json {

namespace {

/// The shortest decimal digits that read back as `value` (nonzero, finite), with the decimal
/// exponent of the first digit: 1234.5 is digits "12345" and exponent 3.
struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};
  std::size_t count = 0;
  int exponent = 0;
};

ShortestDigits shortestDigits(double value) {
  // to_chars picks the shortest round-trip digits; scientific form makes them easy to take
  // apart: "-d.ddde+XX".
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t ePos = sci.find('e');
  ShortestDigits d;
  for (char c : sci.substr(0, ePos)) {
    if (c == '-')
      d.negative = true;
    else if (c != '.')
      d.digits[d.count++] = c;
  }
  const char *expStart = sci.data() + ePos + 1;
  if (*expStart == '+') ++expStart;
  std::from_chars(expStart, sci.data() + sci.size(), d.exponent);
  return d;
}

/// `d` in plain decimal notation, padded with zeros as needed (no exponent).
void appendPlainDecimal(std::string &out, const ShortestDigits &d) {
  if (d.negative) out.push_back('-');
  if (d.exponent >= 0) {
    const auto intDigits = static_cast<std::size_t>(d.exponent) + 1;
    if (d.count <= intDigits) {
      out.append(d.digits, d.count);
      out.append(intDigits - d.count, '0');
    } else {
      out.append(d.digits, intDigits);
      out.push_back('.');
      out.append(d.digits + intDigits, d.count - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, d.count);
  }
}

/// `d` in exponent notation: "d.ddd", "e", the sign, and the exponent with at least
/// `minExponentDigits` digits (1.5e-7 with 1, 2.5e-05 with 2).
void appendExponentForm(std::string &out, const ShortestDigits &d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (minExponentDigits > 1 && magnitude < 10) out.push_back('0');
  appendInteger(out, magnitude);
}

/// Zero, with its sign: the one number with no shortest digits.
bool appendedZero(std::string &out, double value) {
  if (value != 0) return false;
  out.append(std::signbit(value) ? "-0" : "0");
  return true;
}

} // namespace

void appendNumber(std::string &out, double value) {
  if (appendedZero(out, value)) return;
  // An integer below 2^53 is its own shortest form: its digits, written as an integer.
  if (constexpr double kExactIntegers = 9007199254740992.0;
      std::fabs(value) < kExactIntegers && value == std::trunc(value)) {
    appendInteger(out, static_cast<std::int64_t>(value));
    return;
  }
  const ShortestDigits d = shortestDigits(value);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21)
    appendPlainDecimal(out, d);
  else
    appendExponentForm(out, d, 1);
}

void appendGeneralNumber(std::string &out, double value) {
  if (appendedZero(out, value)) return;
  const ShortestDigits d = shortestDigits(value);
  if (d.exponent >= -4 && d.exponent < 6)
    appendPlainDecimal(out, d);
  else
    appendExponentForm(out, d, 2);
}

void appendInteger(std::string &out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

} // namespace lumaquist::json
