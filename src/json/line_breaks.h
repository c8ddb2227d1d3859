// The line breaks of the indented layout, in one place: where a line ends, what it ends with,
// and how deep the next one is indented.
#pragma once

#include "json/output.h"
#include "json/scanner.h"

#include <cstddef>
#include <string>

namespace lumaquist::json {

/// The size of a line break indented `depth` levels, after a comma when `comma`: the comma, a
/// line feed (\n, two bytes, inside a string) and two spaces a level.
template <bool InString> constexpr std::size_t lineBreakSize(bool comma, std::size_t depth) {
  return (comma ? 1 : 0) + (InString ? 2 : 1) + 2 * depth;
}

/// A comma, a line break and enough spaces for the deepest line: every break and its
/// indentation is one copy of a piece of it, whatever the depth.
template <bool InString> const char *lineBreaks() {
  static const std::string breaks =
      std::string(InString ? ",\\n" : ",\n") + std::string(2 * kMaxDepth, ' ');
  return breaks.data();
}

/// Where a line break starts in `breaks` (what lineBreaks() gives): at its comma when `comma`,
/// else just after it. Its size is lineBreakSize().
inline const char *lineBreakStart(const char *breaks, bool comma) {
  return breaks + (comma ? 0 : 1);
}

/// Writes a line break indented `depth` levels (after a comma when `comma`), then `close` if it
/// is not '\0': in one room of `out` when it fits there, else piece by piece.
template <bool InString, RoomSink Out>
void writeLineBreak(Out &out, bool comma, std::size_t depth, char close) {
  const char *from = lineBreakStart(lineBreaks<InString>(), comma);
  const std::size_t size = lineBreakSize<InString>(comma, depth);
  if (size + 1 > out.roomLimit()) {
    out.append(from, size);
    if (close) out.put(close);
    return;
  }
  char *o = out.room(size + 1);
  copyBytes(o, from, size);
  o += size;
  if (close) *o++ = close;
  out.commit(o);
}

} // namespace lumaquist::json
