// Writing JSON text.
//
// Writing rules:
// - compact: no white space between tokens;
// - records write their members in declaration order, leaving out empty optional members;
//   maps write their members in ascending byte order of their names;
// - in strings: \" and \\; \b \t \n \f \r; every other byte below 0x20 as \u00 and two
//   lower-case hex digits; "<", ">" and "&" as \u003c, \u003e and \u0026; U+2028 and U+2029 as
//   \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd; everything else,
//   the apostrophe and U+007F included, unchanged;
// - doubles in the shortest form that reads back as the same double: plain decimal when the
//   magnitude is zero or in [1e-6, 1e21), otherwise exponent form with a sign and no leading
//   zero in the exponent (1e+21, 1.5e-7); -0 keeps its sign;
// - integers in plain decimal.
#pragma once

#include "json/output.h"
#include "json/relayout.h"
#include "json/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaquist::json {

/// Appends `text` escaped as the inside of a JSON string (no quotes).
void appendEscaped(std::string &out, std::string_view text);
/// The number of bytes appendEscaped would append for `text`.
std::size_t escapedSize(std::string_view text);
/// Appends `text` as a quoted JSON string.
void appendQuoted(std::string &out, std::string_view text);
/// `text` as a quoted JSON string.
std::string quoted(std::string_view text);
/// Appends a double in the form the writing rules give.
void appendNumber(std::string &out, double value);

/// The shortest decimal digits that read back as `value` (nonzero, finite), with the decimal
/// exponent of the first digit: 1234.5 is digits "12345" and exponent 3.
struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};
  std::size_t count = 0;
  int exponent = 0;
};
ShortestDigits shortestDigits(double value);

/// Appends `d` in plain decimal notation, padding with zeros as needed (no exponent).
void appendPlainDecimal(std::string &out, const ShortestDigits &d);

/// Appends `d` in exponent notation: "d.ddd", "e", the sign, and the exponent with at least
/// `minExponentDigits` digits (1.5e-7 with 1, 2.5e-05 with 2).
void appendExponentForm(std::string &out, const ShortestDigits &d, int minExponentDigits);
/// Appends a signed integer in plain decimal.
void appendInteger(std::string &out, std::int64_t value);

/// Streams compact JSON, placing commas itself, into a string or into pieces of a ChunkOut;
/// it owns neither.
class Writer {
public:
  explicit Writer(std::string &out) : string_(&out) {}
  explicit Writer(ChunkOut &out) : chunks_(&out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  /// Starts a member: the name and its colon. The member's value is the next thing written.
  void key(std::string_view name);

  void string(std::string_view text);
  /// Writes a measured text (a service body laid out for an answer) as a JSON string.
  void string(const EscapedText &text);
  void number(double value);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  /// Writes raw JSON text in place, compacted (strings keep their content, with the characters
  /// the writing rules escape escaped). Text that is not one valid value is written as null.
  void raw(std::string_view text);
  /// Writes a dynamic value, without recursion however deep it is.
  void value(const Value &v);

private:
  void put(char c) {
    if (string_)
      string_->push_back(c);
    else
      chunks_->put(c);
  }
  void append(std::string_view text) {
    if (string_)
      string_->append(text);
    else
      chunks_->append(text);
  }
  void quoted(std::string_view text);
  void separate() {
    if (needComma_) put(',');
    needComma_ = true;
  }
  void open(char c) {
    separate();
    put(c);
    needComma_ = false;
  }
  void close(char c) {
    put(c);
    needComma_ = true;
  }

  std::string *string_ = nullptr; ///< the target, or
  ChunkOut *chunks_ = nullptr;    ///< this one
  bool needComma_ = false;
};

} // namespace lumaquist::json
