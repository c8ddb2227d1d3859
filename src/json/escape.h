// The one string escaper and the one sizer, both reading the tables of escape_rules.h. The
// escaper skips runs of bytes that need nothing, sixteen at a time (byte_scan.h), and copies
// each run in one go; only the bytes that need a look stop it. The sizer counts what the
// escaper writes without writing it.
#pragma once

#include "json/byte_scan.h"
#include "json/escape_rules.h"
#include "json/output.h"
#include "json/utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace lumaquist::json {

namespace detail {

/// The byte that starts U+2028 and U+2029: the only non-ASCII lead byte that matters when
/// invalid UTF-8 is copied.
inline constexpr unsigned char kSeparatorLead = 0xE2;

/// True for bytes that end a plain run in `Mode`.
template <Escape Mode> constexpr bool needsLook(unsigned char b) {
  if (b < 0x80) return kEscapes<Mode>[b].size != 0;
  return kReplacesInvalidUTF8<Mode> || b == kSeparatorLead;
}

template <Escape Mode>
inline constexpr auto kNeedsLook = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    table[b] = needsLook<Mode>(static_cast<unsigned char>(b));
  return table;
}();

template <Escape Mode, std::size_t... I>
Lanes printableLanes(const Block16 &block, std::index_sequence<I...>) {
  return (Lanes::none() | ... | block.equal(kEscapedPrintables<Mode>[I]));
}

/// A bit for each byte of `block` that needs a look in `Mode`.
template <Escape Mode> unsigned lookBits(const Block16 &block) {
  Lanes hit =
      printableLanes<Mode>(block, std::make_index_sequence<kEscapedPrintables<Mode>.size()>());
  if constexpr (kEscapesControls<Mode>) hit = hit | block.control();
  if constexpr (kReplacesInvalidUTF8<Mode>)
    return hit.bits() | block.nonASCIIBits();
  else
    return (hit | block.equal(kSeparatorLead)).bits();
}

inline char *put(char *o, const EscapeText &e) {
  std::memcpy(o, &e, sizeof e); // one eight-byte copy; only `size` of them count
  return o + e.size;
}

/// Writes the escape (or the copy) of the character that starts at `text[i]`, a non-ASCII byte
/// that needs a look, at `o`; advances `i` past it and returns the end of what was written. Out
/// of line, so that the loops around it stay small.
template <Escape Mode>
__attribute__((noinline)) char *writeNonASCII(char *o, std::string_view text, std::size_t &i) {
  const char *p = text.data();
  if constexpr (!kReplacesInvalidUTF8<Mode>) {
    // Only U+2028 and U+2029 matter; other bytes, even invalid ones, are copied.
    if (i + 2 < text.size() && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
      o = put(o, p[i + 2] == '\xA8' ? kLineSeparatorEscape<Mode> : kParagraphSeparatorEscape<Mode>);
      i += 3;
    } else {
      *o++ = p[i++];
    }
    return o;
  } else {
    const UTF8Step step = decodeUTF8(text, i);
    if (!step.valid) {
      o = put(o, kInvalidByteEscape);
    } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
      o = put(o, step.codePoint == 0x2028 ? kLineSeparatorEscape<Mode>
                                          : kParagraphSeparatorEscape<Mode>);
    } else {
      std::memcpy(o, p + i, step.length);
      o += step.length;
    }
    i += step.length;
    return o;
  }
}

/// Writes the escape (or the copy) of the character that starts at `text[i]`, a byte that
/// needs a look, at `o`; advances `i` past it and returns the end of what was written. An ASCII
/// byte's escape is one copy from the table, in line: quotes and the like are most stops.
template <Escape Mode>
__attribute__((always_inline)) inline char *writeLooked(char *o, std::string_view text,
                                                        std::size_t &i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b >= 0x80) return writeNonASCII<Mode>(o, text, i);
  ++i;
  return put(o, kEscapes<Mode>[b]);
}

/// What the character at `text[i]`, a byte that needs a look, adds to its size when escaped;
/// advances `i` past it.
template <Escape Mode> inline std::size_t growthAt(std::string_view text, std::size_t &i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return kEscapes<Mode>[b].size - 1;
  }
  static_assert(kReplacesInvalidUTF8<Mode>, "only string escaping is measured");
  const UTF8Step step = decodeUTF8(text, i);
  i += step.length;
  if (!step.valid) return kInvalidByteEscape.size - 1;
  if (step.codePoint == 0x2028) return kLineSeparatorEscape<Mode>.size - 3;
  if (step.codePoint == 0x2029) return kParagraphSeparatorEscape<Mode>.size - 3;
  return 0;
}

template <Escape Mode, std::size_t... I>
void printableGrowth(LaneWeights &weights, const Block16 &block, std::index_sequence<I...>) {
  (weights.set(block.equal(kEscapedPrintables<Mode>[I]),
               static_cast<unsigned char>(kEscapes<Mode>[kEscapedPrintables<Mode>[I]].size - 1)),
   ...);
}

} // namespace detail

/// Writes text[i, end) escaped the `Mode` way at `o`, which has room for kMaxEscapeGrowth bytes
/// per input byte and sixteen more; returns the end of what was written. Each block of sixteen
/// is stored whole, and the cursor moves only past its plain bytes. Blocks may be loaded up to
/// text.data() + `readable` (at least text.size()), past the end of `text`, so that short
/// strings inside a larger document need no byte-at-a-time tail; the bytes past `end` are never
/// written. `i` ends at `end`, or past it when a UTF-8 sequence or an escape pair that starts
/// before `end` runs on.
///
/// UntilQuote: text[i...] is the inside of a valid string token (in HtmlInString mode). The run
/// then also stops at the token's closing quote, leaving `i` on it, and a backslash takes the
/// byte it escapes along, so an escaped quote never ends it.
template <Escape Mode, bool UntilQuote = false>
inline char *escapeRun(char *o, std::string_view text, std::size_t &i, std::size_t end,
                       std::size_t readable) {
  static_assert(!UntilQuote || Mode == Escape::HtmlInString, "quotes are looked at in strings");
  const char *p = text.data();
  // Handles the byte at i, which needs a look; false at the closing quote. In line: it runs
  // at every byte that stops a run.
  const auto looked = [&]() __attribute__((always_inline)) {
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
  while (i < end && readable - i >= 16) {
    const Block16 block(p + i);
    block.storeTo(o);
    unsigned mask = detail::lookBits<Mode>(block);
    const std::size_t left = end - i;
    if (left < 16) mask |= 1u << left; // the run ends inside this block
    if (mask == 0) {
      i += 16;
      o += 16;
      continue;
    }
    // The stops of one block are taken in turn from its mask, the plain bytes between them
    // copied: quotes and the like often come several to a block.
    const std::size_t start = i;
    auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    i += plain;
    o += plain;
    while (i < end) {
      if (!looked()) return o;
      // A UTF-8 sequence or an escape pair may run on past the block, or past the end.
      const std::size_t done = i - start;
      if (done >= 16 || i >= end) break;
      mask &= ~0u << done;
      const std::size_t next = mask ? static_cast<std::size_t>(__builtin_ctz(mask)) : 16;
      // The plain bytes up to the next stop: one sixteen-byte copy, of which only those count,
      // where the text may be read that far.
      if (readable - i >= 16)
        Block16(p + i).storeTo(o);
      else
        copyBytes(o, p + i, next - done);
      o += next - done;
      i = start + next;
      if (!mask) break; // the rest of the block was plain
    }
  }
  while (i < end) {
    if (!detail::kNeedsLook<Mode>[static_cast<unsigned char>(p[i])])
      *o++ = p[i++];
    else if (!looked())
      return o;
  }
  return o;
}

/// Writes `text` to `out` escaped the `Mode` way, straight into its buffer, in segments that
/// fit the buffer even if every byte grows. `readableEnd`, when given, is the end of the memory
/// that holds `text` (a token's whole document), as for escapeRun.
template <Escape Mode, RoomSink Out>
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

/// The number of bytes escapeInto<Mode> writes for `text`, counted without visiting each byte
/// that grows: per block of sixteen, the growth of the escaped printables is summed in one go,
/// and only controls and non-ASCII bytes get a look of their own. `readableEnd` is as for
/// escapeInto: with it, the last short block is loaded whole too. `controls`, when given, is
/// increased by the number of bytes below 0x20 seen.
template <Escape Mode>
std::size_t escapedSize(std::string_view text, const char *readableEnd = nullptr,
                        std::size_t *controls = nullptr) {
  static_assert(kReplacesInvalidUTF8<Mode> && kEscapesControls<Mode>,
                "only string escaping is measured");
  const char *p = text.data();
  const std::size_t n = text.size();
  const std::size_t readable = readableEnd ? static_cast<std::size_t>(readableEnd - p) : n;
  std::size_t size = n;
  std::size_t next = 0; // the first byte not yet taken by a UTF-8 sequence
  const auto lookAt = [&](std::size_t at) {
    if (at < next) return; // inside a sequence already counted
    if (controls && static_cast<unsigned char>(p[at]) < 0x20) ++*controls;
    next = at;
    size += detail::growthAt<Mode>(text, next);
  };
  LaneSum sums;
  std::size_t block = 0;
  for (; block < n && readable - block >= 16; block += 16) {
    const Block16 bytes(p + block);
    const Lanes inText = Lanes::below(n - block); // the lanes past the text drop out
    LaneWeights growth;
    detail::printableGrowth<Mode>(growth, bytes,
                                  std::make_index_sequence<kEscapedPrintables<Mode>.size()>());
    sums.add(growth.only(inText));
    unsigned rare = ((bytes.control() | bytes.nonASCII()) & inText).bits();
    while (rare != 0) {
      const std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(rare));
      lookAt(at);
      // The bits of a UTF-8 sequence's other bytes go with its first: one look for them all.
      const std::size_t past = next > at + 1 ? next - block : at + 1 - block;
      rare = past >= 16 ? 0 : rare & (~0u << past);
    }
  }
  size += sums.total();
  for (std::size_t i = block; i < n; ++i)
    if (detail::kNeedsLook<Mode>[static_cast<unsigned char>(p[i])]) lookAt(i);
  return size;
}

} // namespace lumaquist::json
