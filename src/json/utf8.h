// The one UTF-8 walker shared by the reader, the writer and the line transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaquist::json {

/// One step of a UTF-8 walk.
struct Utf8Step {
  char32_t codePoint; ///< the decoded code point; U+FFFD when `valid` is false
  std::size_t length; ///< bytes consumed: 1 to 4, and always 1 for an invalid byte
  bool valid;         ///< false for a byte that does not start a well-formed sequence
};

/// Decodes the sequence starting at `pos` (which must be < text.size()). Overlong forms,
/// surrogates and code points above U+10FFFF are invalid; an invalid byte is skipped alone.
Utf8Step decodeUtf8(std::string_view text, std::size_t pos);

/// Appends the UTF-8 encoding of `codePoint` (a scalar value) to `out`.
void appendUtf8(std::string &out, char32_t codePoint);

inline constexpr char32_t kReplacementChar = 0xFFFD;

} // namespace lumaquist::json
