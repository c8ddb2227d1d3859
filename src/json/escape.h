// The one string escaper. It skips runs of bytes that need nothing, sixteen at a time where
// SSE2 is there, and copies each run in one go; only the bytes that need a look stop it.
//
// Three ways to escape, for the three places strings are written:
// - Html: a string token copied from JSON text (quotes included): only "<", ">" and "&" become
//   \u003c, \u003e and \u0026, and U+2028/U+2029 \u2028/\u2029; all else, invalid UTF-8 too,
//   is copied;
// - String: any text written as the inside of a JSON string by the writing rules;
// - HtmlInString: a string token first escaped as Html and the result then written as the
//   inside of a JSON string, in one step (so "<" becomes \\u003c and a quote \").
#pragma once

#include "json/utf8.h"

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaquist::json {

enum class Escape { Html, String, HtmlInString };

namespace detail {

/// True for bytes that end a plain run.
template <Escape Mode> constexpr bool needsLook(unsigned char b) {
  if (b == '<' || b == '>' || b == '&') return true;
  if constexpr (Mode == Escape::Html) return b == 0xE2; // lead byte of U+2028 and U+2029
  return b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
}

template <Escape Mode>
inline constexpr auto kNeedsLook = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[static_cast<std::size_t>(b)] = needsLook<Mode>(static_cast<unsigned char>(b));
  return table;
}();

/// A bit for each of the (up to) 16 bytes at `p` that needs a look; `n` is how many are there.
template <Escape Mode> inline unsigned lookMask(const char *p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    if constexpr (Mode == Escape::Html) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    } else {
      const __m128i control = _mm_set1_epi8(0x1F);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)); // <= 0x1F
      // The high bit of each byte is its own test for >= 0x80.
      return static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));
    }
  }
#endif
  unsigned mask = 0;
  const std::size_t count = n < 16 ? n : 16;
  for (std::size_t k = 0; k < count; ++k)
    if (kNeedsLook<Mode>[static_cast<unsigned char>(p[k])]) mask |= 1u << k;
  return mask;
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace detail

/// Writes `text` to `out` (a StringOut, CountOut or ChunkOut) escaped the `Mode` way.
template <Escape Mode, class Out> void escapeInto(Out &out, std::string_view text) {
  // The \u escapes of the Html step gain a backslash of their own when written in a string.
  constexpr std::string_view kU = Mode == Escape::HtmlInString ? "\\\\u" : "\\u";
  const char *p = text.data();
  const std::size_t n = text.size();
  std::size_t runStart = 0;
  // Blocks of 16 bytes: one mask says which bytes need a look, and only those are visited.
  // `i` can run past a block's end when a UTF-8 sequence straddles it.
  for (std::size_t block = 0, i = 0; block < n; block += 16) {
    if (i >= block + 16) continue;
    unsigned mask = detail::lookMask<Mode>(p + block, n - block);
    if (i > block) mask &= ~0u << (i - block); // bytes already taken by a sequence
    while (mask != 0) {
      i = block + static_cast<std::size_t>(__builtin_ctz(mask));
      const auto b = static_cast<unsigned char>(p[i]);
      std::size_t length = 1;
      if (b >= 0x80) {
        bool valid = true;
        char32_t codePoint = 0;
        if constexpr (Mode == Escape::Html) {
          // Only U+2028 and U+2029 matter; other bytes, even invalid ones, are copied.
          if (i + 2 < n && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
            length = 3;
            codePoint = p[i + 2] == '\xA8' ? 0x2028 : 0x2029;
          }
        } else {
          const Utf8Step step = decodeUtf8(text, i);
          valid = step.valid;
          length = step.length;
          codePoint = step.codePoint;
        }
        if (codePoint == 0x2028 || codePoint == 0x2029 || !valid) {
          if (i > runStart) out.append(p + runStart, i - runStart);
          if (!valid) {
            out.append("\\ufffd", 6);
          } else {
            out.append(kU);
            out.append(codePoint == 0x2028 ? "2028" : "2029", 4);
          }
          runStart = i + length;
        }
        // Otherwise the character is part of the run.
      } else {
        if (i > runStart) out.append(p + runStart, i - runStart);
        switch (b) {
        case '<':
          out.append(kU);
          out.append("003c", 4);
          break;
        case '>':
          out.append(kU);
          out.append("003e", 4);
          break;
        case '&':
          out.append(kU);
          out.append("0026", 4);
          break;
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\b':
          out.append("\\b", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\f':
          out.append("\\f", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        default: { // other control characters
          const char escape[] = {
              '\\', 'u', '0', '0', detail::kHexDigits[b >> 4], detail::kHexDigits[b & 0xF]};
          out.append(escape, sizeof escape);
          break;
        }
        }
        runStart = i + 1;
      }
      i += length;
      if (i >= block + 16) break;
      mask &= ~0u << (i - block);
    }
    if (i < block + 16) i = block + 16;
  }
  if (n > runStart) out.append(p + runStart, n - runStart);
}

/// The number of bytes escapeInto<Mode> writes for `text`, counted without visiting each byte
/// that grows: per block of 16, a population count of the quotes, backslashes and HTML
/// characters, and a look only at controls and non-ASCII bytes.
template <Escape Mode> std::size_t escapedSize(std::string_view text) {
  static_assert(Mode != Escape::Html, "only string escaping is measured");
  constexpr std::size_t kHtmlGrowth = Mode == Escape::HtmlInString ? 6 : 5; // "<" to \\u003c
  const char *p = text.data();
  const std::size_t n = text.size();
  std::size_t size = n;
  std::size_t next = 0; // the first byte not yet taken by a UTF-8 sequence
  const auto lookAt = [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        size += 1;
      } else if (b == '<' || b == '>' || b == '&') {
        size += kHtmlGrowth;
      } else if (b < 0x20) {
        size += (b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') ? 1 : 5;
      }
      return;
    }
    if (i < next) return; // inside a sequence already counted
    const Utf8Step step = decodeUtf8(text, i);
    next = i + step.length;
    if (!step.valid)
      size += 5; // one byte becomes \ufffd
    else if (step.codePoint == 0x2028 || step.codePoint == 0x2029)
      size += kHtmlGrowth - 2; // three bytes become \u2028 (with one more backslash in a string)
  };
  std::size_t block = 0;
#if defined(__SSE2__)
  for (; block + 16 <= n; block += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + block));
    const __m128i control = _mm_set1_epi8(0x1F);
    const unsigned quoteOrBackslash = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    const unsigned html = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    unsigned rare =
        static_cast<unsigned>(_mm_movemask_epi8(v) |
                              _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control)));
    size += static_cast<std::size_t>(__builtin_popcount(quoteOrBackslash)) +
            kHtmlGrowth * static_cast<std::size_t>(__builtin_popcount(html));
    while (rare != 0) {
      lookAt(block + static_cast<std::size_t>(__builtin_ctz(rare)));
      rare &= rare - 1;
    }
  }
#endif
  for (std::size_t i = block; i < n; ++i)
    lookAt(i);
  return size;
}

} // namespace lumaquist::json
