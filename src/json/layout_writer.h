// The walk handler that writes JSON text back with a new layout: compacted or indented, as
// plain JSON or escaped as the inside of a JSON string. It serves the layout functions
// (layout.cpp) and the small answers laid out at once (answer_text.cpp).
#pragma once

#include "json/escape.h"
#include "json/line_breaks.h"
#include "json/output.h"
#include "json/scanner.h"

#include <string_view>
#include <vector>

namespace lumaquist::json {

template <RoomSink Out, bool Indent, bool InString> class LayoutWriter {
public:
  /// `text` is the whole text walked: string tokens may be read in blocks up to its end.
  LayoutWriter(Out &out, std::string_view text)
      : out_(out), textEnd_(text.data() + text.size()), breaks_(lineBreaks<InString>()) {}

  Error onScalar(TokenKind kind, std::string_view raw) {
    write(inArray(), raw, kind == TokenKind::String, {});
    return {};
  }
  void onBegin(bool isObject) {
    write(inArray(), isObject ? "{" : "[", false, {});
    if (open_.capacity() == 0) open_.reserve(kUsualDepth);
    open_.push_back(isObject ? 1 : 0);
    empty_ = true;
  }
  void onKey(std::string_view raw) { write(true, raw, true, Indent ? ": " : ":"); }
  void onEnd(bool isObject) {
    open_.pop_back();
    const char close = isObject ? '}' : ']';
    if (Indent && !empty_) // the closing bracket goes on a line of its own, without a comma
      writeLineBreak<InString>(out_, false, open_.size(), close);
    else
      out_.put(close);
    empty_ = false;
  }

private:
  static constexpr Escape kMode = InString ? Escape::HtmlInString : Escape::Html;

  /// Array elements start a line; an object member's value follows its key on the same line.
  bool inArray() const { return !open_.empty() && open_.back() == 0; }

  /// Writes, in this order: the comma and line break before an item (when `item`; a comma
  /// only when something came before it in its container, a line break only when indenting),
  /// `token` (escaped when it is a string token, its quotes included) and `after`. All of it
  /// goes through one room() of the output when it fits there, so that the cursor stays in a
  /// register; very deep lines and long strings are written piece by piece.
  void write(bool item, std::string_view token, bool isString, std::string_view after) {
    const bool comma = item && !empty_;
    const std::size_t breakSize = !item    ? 0
                                  : Indent ? lineBreakSize<InString>(comma, open_.size())
                                           : (comma ? 1 : 0);
    const char *breakText = lineBreakStart(breaks_, comma);
    if (item) empty_ = false;
    // Inside a string a string token's quotes become \" and are written here; the escaper
    // looks only at what is between them.
    const std::string_view inside =
        isString && InString ? token.substr(1, token.size() - 2) : token;
    const std::string_view quote = isString && InString ? "\\\"" : "";
    const std::size_t most = breakSize + 2 * quote.size() + after.size() +
                             (isString ? kMaxEscapeGrowth * inside.size() + 16 : token.size());
    if (most > out_.roomLimit()) {
      out_.append(breakText, breakSize);
      out_.append(quote);
      if (isString)
        escapeInto<kMode>(out_, inside, textEnd_);
      else
        out_.append(inside);
      out_.append(quote);
      out_.append(after);
      return;
    }
    char *o = out_.room(most);
    copyBytes(o, breakText, breakSize);
    o += breakSize;
    copyBytes(o, quote.data(), quote.size());
    o += quote.size();
    if (isString) {
      std::size_t i = 0;
      o = escapeRun<kMode>(o, inside, i, inside.size(),
                           static_cast<std::size_t>(textEnd_ - inside.data()));
    } else {
      copyBytes(o, inside.data(), inside.size());
      o += inside.size();
    }
    copyBytes(o, quote.data(), quote.size());
    o += quote.size();
    copyBytes(o, after.data(), after.size());
    out_.commit(o + after.size());
  }

  Out &out_;
  const char *textEnd_; ///< the end of the text walked: blocks may be read up to it
  const char *breaks_;
  std::vector<unsigned char> open_; // 1 for an object
  bool empty_ = false;              // nothing written yet in the innermost open container
};

} // namespace lumaquist::json
