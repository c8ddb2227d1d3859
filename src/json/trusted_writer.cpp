#include "json/trusted_writer.h"

#include "json/escape.h"
#include "json/line_breaks.h"

#include <algorithm>

namespace lumaquist::json {

namespace {

template <bool Indent> void writeLaidOut(ChunkOut &out, std::string_view text) {
  const char *p = text.data();
  const std::size_t n = text.size();
  // A string piece, escaped, with its quotes must fit one room of the output.
  const std::size_t segment =
      std::min<std::size_t>(1024, (out.roomLimit() - 20) / kMaxEscapeGrowth);
  std::size_t depth = 0;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      ++i;
      break;
    case '{':
    case '[': {
      if constexpr (!Indent) {
        out.put(c);
        ++i;
        break;
      }
      std::size_t next = i + 1;
      while (isSpace(p[next])) // a value or the closing bracket follows
        ++next;
      if (p[next] == '}' || p[next] == ']') {
        const char empty[] = {c, p[next]};
        out.append(empty, 2);
        i = next + 1;
        break;
      }
      out.put(c);
      ++depth;
      writeLineBreak<true>(out, false, depth, '\0');
      i = next;
      break;
    }
    case '}':
    case ']':
      if constexpr (Indent) {
        --depth;
        writeLineBreak<true>(out, false, depth, c);
      } else {
        out.put(c);
      }
      ++i;
      break;
    case ',':
      if constexpr (Indent)
        writeLineBreak<true>(out, true, depth, '\0');
      else
        out.put(',');
      ++i;
      break;
    case ':':
      if constexpr (Indent)
        out.append(": ", 2);
      else
        out.put(':');
      ++i;
      break;
    case '"': {
      // Escaped in pieces of at most `segment` bytes, each in one room of the output, up to
      // the closing quote that the escaper finds on the way.
      ++i;
      std::size_t opening = 2;
      for (;;) {
        const std::size_t end = std::min(n, i + segment);
        char *o = out.room(opening + kMaxEscapeGrowth * (end - i) + 16);
        copyBytes(o, "\\\"", opening);
        o = escapeRun<Escape::HtmlInString, true>(o + opening, text, i, end, n);
        opening = 0;
        if (i < n && p[i] == '"') { // the closing quote (an escaped one is never stopped at)
          o[0] = '\\';
          o[1] = '"';
          out.commit(o + 2);
          ++i;
          break;
        }
        out.commit(o);
      }
      break;
    }
    default: { // a number or a literal, copied up to the byte that ends it
      std::size_t end = i + 1;
      while (end < n && p[end] != ',' && p[end] != '}' && p[end] != ']' && !isSpace(p[end]))
        ++end;
      out.append(p + i, end - i);
      i = end;
    }
    }
  }
}

} // namespace

void writeTrusted(ChunkOut &out, std::string_view text, Layout layout) {
  if (layout == Layout::Indented)
    writeLaidOut<true>(out, text);
  else
    writeLaidOut<false>(out, text);
}

} // namespace lumaquist::json
