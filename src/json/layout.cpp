/*
 * Each call walks the text once, either ignoring the tokens or writing them out before it is known
 * whether the whole text is valid.
 */
#include "json/layout.h"

#include "json/layout_writer.h"

namespace lumaquist::json {

namespace {

template <bool Indent, bool InString> bool layoutInto(std::string &out, std::string_view text) {
  const std::size_t before = out.size();
  bool valid = false;
  {
    // The block ends the sink's life before `out` is cut back below.
    StringOut sink(out);
    LayoutWriter<ChunkOut, Indent, InString> layout(sink, text);
    valid = walkWhole(text, layout);
  }
  // For `[1,` the bracket and the 1 have already gone to the sink when the walk fails.
  if (!valid) out.resize(before);
  return valid;
}

} // namespace

bool isValid(std::string_view text) {
  IgnoreTokens ignore;
  return walkWhole(text, ignore);
}

bool appendCompact(std::string &out, std::string_view text) {
  return layoutInto<false, false>(out, text);
}

bool appendIndented(std::string &out, std::string_view text) {
  return layoutInto<true, false>(out, text);
}

bool appendIndentedEscaped(std::string &out, std::string_view text) {
  return layoutInto<true, true>(out, text);
}

} // namespace lumaquist::json
