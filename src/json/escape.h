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

#include "json/output.h"
#include "json/utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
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

namespace detail {

/// Writes the escape (or the copy) of the character that starts at `text[i]`, a byte that
/// needs a look, at `o`; advances `i` past it and returns the end of what was written.
template <Escape Mode> inline char *writeLooked(char *o, std::string_view text, std::size_t &i) {
  // The \u escapes of the Html step gain a backslash of their own when written in a string.
  constexpr std::string_view kU = Mode == Escape::HtmlInString ? "\\\\u" : "\\u";
  const auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  const char *p = text.data();
  const auto b = static_cast<unsigned char>(p[i]);
  if (b >= 0x80) {
    if constexpr (Mode == Escape::Html) {
      // Only U+2028 and U+2029 matter; other bytes, even invalid ones, are copied.
      if (i + 2 < text.size() && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
        put(kU);
        put(p[i + 2] == '\xA8' ? "2028" : "2029");
        i += 3;
      } else {
        *o++ = p[i++];
      }
      return o;
    } else {
      const UTF8Step step = decodeUTF8(text, i);
      if (!step.valid) {
        put("\\ufffd");
      } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
        put(kU);
        put(step.codePoint == 0x2028 ? "2028" : "2029");
      } else {
        std::memcpy(o, p + i, step.length);
        o += step.length;
      }
      i += step.length;
      return o;
    }
  }
  ++i;
  switch (b) {
  case '<':
    put(kU);
    put("003c");
    break;
  case '>':
    put(kU);
    put("003e");
    break;
  case '&':
    put(kU);
    put("0026");
    break;
  case '"':
    put("\\\"");
    break;
  case '\\':
    put("\\\\");
    break;
  case '\b':
    put("\\b");
    break;
  case '\t':
    put("\\t");
    break;
  case '\n':
    put("\\n");
    break;
  case '\f':
    put("\\f");
    break;
  case '\r':
    put("\\r");
    break;
  default: // other control characters
    put("\\u00");
    *o++ = kHexDigits[b >> 4];
    *o++ = kHexDigits[b & 0xF];
    break;
  }
  return o;
}

} // namespace detail

/// Writes text[i, end) escaped the `Mode` way at `o`, which has room for kMaxEscapeGrowth bytes
/// per input byte and sixteen more; returns the end of what was written. Sixteen bytes at a time
/// where SSE2 is there: each block is stored whole, and the cursor moves only past its plain
/// bytes. Blocks may be loaded up to text.data() + `readable` (at least text.size()), past the
/// end of `text`, so that short strings inside a larger document need no byte-at-a-time tail;
/// the bytes past `end` are never written. `i` ends at `end`, or past it when a UTF-8 sequence
/// or an escape pair that starts before `end` runs on.
///
/// UntilQuote: text[i...] is the inside of a valid string token (in HtmlInString mode). The run
/// then also stops at the token's closing quote, leaving `i` on it, and a backslash takes the
/// byte it escapes along, so an escaped quote never ends it.
template <Escape Mode, bool UntilQuote = false>
inline char *escapeRun(char *o, std::string_view text, std::size_t &i, std::size_t end,
                       std::size_t readable) {
  static_assert(!UntilQuote || Mode == Escape::HtmlInString, "quotes are looked at in strings");
  const char *p = text.data();
  // Handles the byte at i, which needs a look; false at the closing quote.
  const auto looked = [&]() {
    if constexpr (UntilQuote) {
      if (p[i] == '"') return false;
      if (p[i] == '\\') {
        o = detail::writeLooked<Mode>(o, text, i);
        if (detail::kNeedsLook<Mode>[static_cast<unsigned char>(p[i])])
          o = detail::writeLooked<Mode>(o, text, i);
        else
          *o++ = p[i++];
        return true;
      }
    }
    o = detail::writeLooked<Mode>(o, text, i);
    return true;
  };
#if defined(__SSE2__)
  while (i < end && readable - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
    unsigned mask = detail::lookMask<Mode>(p + i, 16);
    const std::size_t left = end - i;
    if (left < 16) mask |= 1u << left; // the run ends inside this block
    if (mask == 0) {
      i += 16;
      o += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    i += plain;
    o += plain;
    if (i < end && !looked()) return o;
  }
#else
  (void)readable;
#endif
  while (i < end) {
    if (!detail::kNeedsLook<Mode>[static_cast<unsigned char>(p[i])])
      *o++ = p[i++];
    else if (!looked())
      return o;
  }
  return o;
}

/// Writes `text` to `out` (a ChunkOut or a BoundedOut) escaped the `Mode` way, straight into its
/// buffer, in segments that fit the buffer even if every byte grows. `readableEnd`, when given,
/// is the end of the memory that holds `text` (a token's whole document), as for escapeRun.
template <Escape Mode, class Out>
void escapeInto(Out &out, std::string_view text, const char *readableEnd = nullptr) {
  const std::size_t n = text.size();
  const std::size_t readable =
      readableEnd ? static_cast<std::size_t>(readableEnd - text.data()) : n;
  const std::size_t segment = out.escapeSegment();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t end = std::min(n, i + segment);
    char *o = out.room(kMaxEscapeGrowth * (end - i) + 16);
    out.commit(escapeRun<Mode>(o, text, i, end, readable));
  }
}

namespace detail {

/// What an ASCII byte grows by when escaped the `Mode` way; kNonASCII marks the bytes that
/// need a UTF-8 look.
inline constexpr unsigned char kNonASCII = 0xFF;
template <Escape Mode>
inline constexpr auto kGrowth = [] {
  constexpr unsigned char kHtmlGrowth = Mode == Escape::HtmlInString ? 6 : 5; // "<" to \\u003c
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 0x20; ++b)
    table[static_cast<std::size_t>(b)] = 5; // \u00XX
  for (const char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
    table[static_cast<unsigned char>(c)] = 1;
  for (const char c : {'<', '>', '&'})
    table[static_cast<unsigned char>(c)] = kHtmlGrowth;
  for (int b = 0x80; b < 0x100; ++b)
    table[static_cast<std::size_t>(b)] = kNonASCII;
  return table;
}();

} // namespace detail

/// The number of bytes escapeInto<Mode> writes for `text`, counted without visiting each byte
/// that grows: per block of 16, the growth of the quotes, backslashes and HTML characters is
/// summed in one go, and only controls and non-ASCII bytes get a look of their own.
/// `readableEnd` is as for escapeInto: with it, the last short block is loaded whole too.
template <Escape Mode>
std::size_t escapedSize(std::string_view text, const char *readableEnd = nullptr) {
  static_assert(Mode != Escape::Html, "only string escaping is measured");
  constexpr std::size_t kHtmlGrowth = Mode == Escape::HtmlInString ? 6 : 5;
  const char *p = text.data();
  const std::size_t n = text.size();
  std::size_t size = n;
  std::size_t next = 0; // the first byte not yet taken by a UTF-8 sequence
  const auto lookAt = [&](std::size_t i) {
    const unsigned char growth = detail::kGrowth<Mode>[static_cast<unsigned char>(p[i])];
    if (growth != detail::kNonASCII) {
      size += growth;
      return;
    }
    if (i < next) return; // inside a sequence already counted
    const UTF8Step step = decodeUTF8(text, i);
    next = i + step.length;
    if (!step.valid)
      size += 5; // one byte becomes \ufffd
    else if (step.codePoint == 0x2028 || step.codePoint == 0x2029)
      size += kHtmlGrowth - 2; // three bytes become \u2028 (with one more backslash in a string)
  };
  std::size_t block = 0;
#if defined(__SSE2__)
  const std::size_t readable = readableEnd ? static_cast<std::size_t>(readableEnd - p) : n;
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i sums = _mm_setzero_si128();
  for (; block < n && readable - block >= 16; block += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + block));
    const __m128i quoteOrBackslash =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i html = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    // Only the lanes that hold bytes of the text count.
    const std::size_t left = n - block;
    const __m128i inText = left >= 16
                               ? _mm_set1_epi8(-1)
                               : _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(left)));
    // Each byte's growth (1 or kHtmlGrowth, else 0), summed across the block.
    const __m128i growth = _mm_and_si128(
        inText, _mm_or_si128(_mm_and_si128(quoteOrBackslash, _mm_set1_epi8(1)),
                             _mm_and_si128(html, _mm_set1_epi8(static_cast<char>(kHtmlGrowth)))));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(growth, _mm_setzero_si128()));
    unsigned rare = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(inText, _mm_or_si128(v, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)))));
    while (rare != 0) {
      const std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(rare));
      lookAt(at);
      // The bits of a UTF-8 sequence's other bytes go with its first: one look for them all.
      const std::size_t past = next > at + 1 ? next - block : at + 1 - block;
      rare = past >= 16 ? 0 : rare & (~0u << past);
    }
  }
  size += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
          static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#else
  (void)readableEnd;
#endif
  for (std::size_t i = block; i < n; ++i)
    lookAt(i);
  return size;
}

} // namespace lumaquist::json
