// The one UTF-8 walker shared by the reader, the writer and the line transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaquist::json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

/// One step of a UTF-8 walk.
struct UTF8Step {
  char32_t codePoint; ///< the decoded code point; U+FFFD when `valid` is false
  std::size_t length; ///< bytes consumed: 1 to 4, and always 1 for an invalid byte
  bool valid;         ///< false for a byte that does not start a well-formed sequence
};

/// Decodes the sequence starting at `pos` (which must be < text.size()). Overlong forms,
/// surrogates and code points above U+10FFFF are invalid; an invalid byte is skipped alone.
/// Inline: string escaping calls it once per non-ASCII character.
inline UTF8Step decodeUTF8(std::string_view text, std::size_t pos) {
  constexpr UTF8Step kInvalid{kReplacementChar, 1, false};
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t codePoint = 0;
  // The smallest second byte and largest second byte allowed after each lead byte; these
  // bounds reject overlong forms, surrogates and values above U+10FFFF in one place.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() - pos < length) return kInvalid;
  const unsigned char second = byteAt(pos + 1);
  if (second < low || second > high) return kInvalid;
  codePoint = (codePoint << 6) | (second & 0x3Fu);
  for (std::size_t i = 2; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if ((next & 0xC0u) != 0x80u) return kInvalid;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  return {codePoint, length, true};
}

/// Appends the UTF-8 encoding of `codePoint` (a scalar value) to `out`.
void appendUTF8(std::string &out, char32_t codePoint);

} // namespace lumaquist::json
