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

/// The number of bytes at the start of [p, p + n) that need no look.
template <Escape Mode> inline std::size_t plainRun(const char *p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                               _mm_cmpeq_epi8(v, amp));
    int mask;
    if constexpr (Mode == Escape::Html) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
      mask = _mm_movemask_epi8(hit);
    } else {
      const __m128i control = _mm_set1_epi8(0x1F);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)); // <= 0x1F
      mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v); // the high bit: >= 0x80
    }
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !kNeedsLook<Mode>[static_cast<unsigned char>(p[i])])
    ++i;
  return i;
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace detail

/// Writes `text` to `out` (a StringOut, CountOut or ChunkOut) escaped the `Mode` way.
template <Escape Mode, class Out> void escapeInto(Out &out, std::string_view text) {
  // The \u escapes of the Html step gain a backslash of their own when written in a string.
  constexpr std::string_view kU = Mode == Escape::HtmlInString ? "\\\\u" : "\\u";
  const char *p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0, runStart = 0;
  const auto endRun = [&] {
    if (i > runStart) out.append(p + runStart, i - runStart);
  };
  for (;;) {
    i += detail::plainRun<Mode>(p + i, n - i);
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(p[i]);
    if (b >= 0x80) {
      std::size_t length = 1;
      bool valid = true;
      char32_t codePoint = 0;
      if constexpr (Mode == Escape::Html) {
        // Only U+2028 and U+2029 matter; other bytes, even invalid ones, are copied.
        valid = i + 2 < n && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9');
        if (!valid) {
          ++i;
          continue;
        }
        length = 3;
        codePoint = p[i + 2] == '\xA8' ? 0x2028 : 0x2029;
      } else {
        const Utf8Step step = decodeUtf8(text, i);
        valid = step.valid;
        length = step.length;
        codePoint = step.codePoint;
        if (valid && codePoint != 0x2028 && codePoint != 0x2029) {
          i += length; // part of the run
          continue;
        }
      }
      endRun();
      if (!valid) {
        out.append("\\ufffd", 6);
      } else {
        out.append(kU);
        out.append(codePoint == 0x2028 ? "2028" : "2029", 4);
      }
      i += length;
      runStart = i;
      continue;
    }
    endRun();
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
      const char escape[] = {'\\', 'u', '0', '0', detail::kHexDigits[b >> 4],
                             detail::kHexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
      break;
    }
    }
    ++i;
    runStart = i;
  }
  endRun();
}

} // namespace lumaquist::json
