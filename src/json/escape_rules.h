// The escape rules of the writing rules, each stated once, and the tables the escaper and the
// sizer read (escape.h): change a rule here and both follow.
//
// What a byte becomes inside a JSON string:
// - the quotation mark and the backslash: \" and \\;
// - backspace, tab, line feed, form feed, carriage return: \b \t \n \f \r;
// - every other byte below 0x20: \u00 and two lower-case hexadecimal digits;
// - "<", ">" and "&": \u003c, \u003e and \u0026;
// - U+2028 and U+2029: \u2028 and \u2029;
// - each byte that is not part of valid UTF-8: \ufffd;
// - everything else, the apostrophe and U+007F included: itself.
//
// Three ways to escape, for the three places strings are written:
// - Html: a string token copied from JSON text (quotes included) when compacting: only "<", ">",
//   "&", U+2028 and U+2029 change; all else, invalid UTF-8 too, is copied;
// - String: any text written as the inside of a JSON string;
// - HtmlInString: a string token escaped as Html and the result then written as the inside of
//   a JSON string, in one step ("<" becomes \\u003c, a quote \").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lumaquist::json {

enum class Escape { Html, String, HtmlInString };

/// What one byte becomes: `size` bytes, or the byte itself when `size` is 0. Eight bytes in all,
/// so that an escape is written with one eight-byte copy.
struct EscapeText {
  char bytes[7] = {};
  unsigned char size = 0;

  constexpr EscapeText() = default;
  constexpr EscapeText(std::string_view text) : size(static_cast<unsigned char>(text.size())) {
    for (std::size_t i = 0; i < text.size(); ++i)
      bytes[i] = text[i];
  }
  template <std::size_t N>
  constexpr EscapeText(const char (&text)[N]) : EscapeText(std::string_view(text, N - 1)) {}
  constexpr std::string_view view() const { return {bytes, size}; }
};

namespace rules {

/// An ASCII byte as the inside of a JSON string.
constexpr EscapeText inString(unsigned char b) {
  switch (b) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '\b':
    return "\\b";
  case '\t':
    return "\\t";
  case '\n':
    return "\\n";
  case '\f':
    return "\\f";
  case '\r':
    return "\\r";
  case '<':
    return "\\u003c";
  case '>':
    return "\\u003e";
  case '&':
    return "\\u0026";
  default:
    break;
  }
  if (b >= 0x20) return {};
  constexpr char kHex[] = "0123456789abcdef";
  const char code[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
  return std::string_view(code, 6);
}

/// An ASCII byte of a string token when compacting: only the HTML characters change.
constexpr EscapeText inToken(unsigned char b) {
  return b == '<' || b == '>' || b == '&' ? inString(b) : EscapeText{};
}

inline constexpr std::string_view kLineSeparator = "\\u2028";      ///< U+2028
inline constexpr std::string_view kParagraphSeparator = "\\u2029"; ///< U+2029
inline constexpr std::string_view kInvalidByte = "\\ufffd";        ///< a byte outside UTF-8

/// `text` escaped byte by byte as the inside of a JSON string.
constexpr EscapeText inStringAll(std::string_view text) {
  char out[7] = {};
  std::size_t n = 0;
  for (char c : text) {
    const EscapeText e = inString(static_cast<unsigned char>(c));
    if (e.size == 0)
      out[n++] = c;
    else
      for (std::size_t i = 0; i < e.size; ++i)
        out[n++] = e.bytes[i];
  }
  return std::string_view(out, n);
}

} // namespace rules

/// What each ASCII byte becomes in `Mode`.
template <Escape Mode>
inline constexpr std::array<EscapeText, 128> kEscapes = [] {
  std::array<EscapeText, 128> table{};
  for (unsigned b = 0; b < 128; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if constexpr (Mode == Escape::Html)
      table[b] = rules::inToken(byte);
    else if constexpr (Mode == Escape::String)
      table[b] = rules::inString(byte);
    else // a token's escape, itself escaped; the bytes it keeps, escaped as in a string
      table[b] = rules::inToken(byte).size ? rules::inStringAll(rules::inToken(byte).view())
                                           : rules::inString(byte);
  }
  return table;
}();

/// U+2028 and U+2029 in `Mode`.
template <Escape Mode>
inline constexpr EscapeText kLineSeparatorEscape = Mode == Escape::HtmlInString
                                                       ? rules::inStringAll(rules::kLineSeparator)
                                                       : EscapeText(rules::kLineSeparator);
template <Escape Mode>
inline constexpr EscapeText
    kParagraphSeparatorEscape = Mode == Escape::HtmlInString
                                    ? rules::inStringAll(rules::kParagraphSeparator)
                                    : EscapeText(rules::kParagraphSeparator);
/// Whether bytes outside valid UTF-8 become \ufffd (String, HtmlInString) or are copied (Html).
template <Escape Mode> inline constexpr bool kReplacesInvalidUTF8 = Mode != Escape::Html;
/// What such a byte becomes.
inline constexpr EscapeText kInvalidByteEscape = EscapeText(rules::kInvalidByte);

/// The most bytes one input byte can become, in any mode.
inline constexpr std::size_t kMaxEscapeGrowth = [] {
  std::size_t most = 0;
  for (const auto *table :
       {&kEscapes<Escape::Html>, &kEscapes<Escape::String>, &kEscapes<Escape::HtmlInString>})
    for (const EscapeText &e : *table)
      most = e.size > most ? e.size : most;
  return most;
}();

/// The bytes of 0x20 to 0x7F that change in `Mode`: each is looked for by itself.
template <Escape Mode>
inline constexpr auto kEscapedPrintables = [] {
  constexpr std::size_t kCount = [] {
    std::size_t n = 0;
    for (unsigned b = 0x20; b < 0x80; ++b)
      n += kEscapes<Mode>[b].size != 0;
    return n;
  }();
  std::array<unsigned char, kCount> bytes{};
  std::size_t n = 0;
  for (unsigned b = 0x20; b < 0x80; ++b)
    if (kEscapes<Mode>[b].size != 0) bytes[n++] = static_cast<unsigned char>(b);
  return bytes;
}();

/// Whether the bytes below 0x20 change in `Mode`: all of them or none, so that one range test
/// finds them.
template <Escape Mode> inline constexpr bool kEscapesControls = kEscapes<Mode>[0].size != 0;

namespace rules {
template <Escape Mode> constexpr bool controlsAllOrNone() {
  for (unsigned b = 0; b < 0x20; ++b)
    if ((kEscapes<Mode>[b].size != 0) != kEscapesControls<Mode>) return false;
  return true;
}
static_assert(controlsAllOrNone<Escape::Html>() && controlsAllOrNone<Escape::String>() &&
              controlsAllOrNone<Escape::HtmlInString>());
static_assert(kMaxEscapeGrowth <= sizeof(EscapeText::bytes));
} // namespace rules

} // namespace lumaquist::json
