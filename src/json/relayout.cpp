#include "json/relayout.h"

#include "json/escape.h"
#include "json/scanner.h"

#include <type_traits>
#include <vector>

namespace lumaquist::json {

namespace {

/// Enough spaces for the deepest line, so that indenting is one copy whatever the depth.
const std::string &indentPad() {
  static const std::string pad(2 * kMaxDepth, ' ');
  return pad;
}

/// Walk handler that writes the tokens back with a new layout to `Out`: compacted, or
/// indented, and either as plain JSON or escaped as the inside of a JSON string.
template <class Out, bool Indent, bool InString> class Layout {
public:
  explicit Layout(Out &out) : out_(out), pad_(indentPad().data()) {}

  Error onScalar(TokenKind kind, std::string_view raw) {
    beforeValue();
    if (kind == TokenKind::String)
      copyString(raw);
    else
      out_.append(raw); // numbers and literals never need escaping
    return {};
  }
  void onBegin(bool isObject) {
    beforeValue();
    out_.put(isObject ? '{' : '[');
    open_.push_back(isObject ? 1 : 0);
    empty_ = true;
  }
  void onKey(std::string_view raw) {
    beforeItem();
    copyString(raw);
    if (Indent)
      out_.append(": ", 2);
    else
      out_.put(':');
  }
  void onEnd(bool isObject) {
    open_.pop_back();
    if (Indent && !empty_) newline();
    out_.put(isObject ? '}' : ']');
    empty_ = false;
  }

private:
  /// Array elements start a line; an object member's value follows its key on the same line.
  void beforeValue() {
    if (!open_.empty() && open_.back() == 0) beforeItem();
  }
  void beforeItem() {
    if (!empty_) out_.put(',');
    if (Indent) newline();
    empty_ = false;
  }
  void newline() {
    if (InString)
      out_.append("\\n", 2);
    else
      out_.put('\n');
    out_.append(pad_, 2 * open_.size());
  }
  void copyString(std::string_view raw) {
    constexpr Escape kMode = InString ? Escape::HtmlInString : Escape::Html;
    if constexpr (InString && std::is_same_v<Out, CountOut>)
      out_.add(escapedSize<kMode>(raw));
    else
      escapeInto<kMode>(out_, raw);
  }

  Out &out_;
  const char *pad_;
  std::vector<unsigned char> open_; // 1 for an object
  bool empty_ = false;     // nothing written yet in the innermost open container
};

template <class Handler> bool walkWhole(std::string_view text, Handler &handler) {
  Scanner scanner(text);
  if (scanner.walk(handler)) return false;
  scanner.skipSpace();
  return scanner.offset() == text.size();
}

template <bool Indent, bool InString> bool layoutInto(std::string &out, std::string_view text) {
  const std::size_t before = out.size();
  char buffer[kStringChunk];
  ChunkOut sink(buffer, sizeof buffer, ChunkOut::appendToString, &out);
  Layout<ChunkOut, Indent, InString> layout(sink);
  const bool valid = walkWhole(text, layout);
  sink.flush();
  if (valid) return true;
  out.resize(before);
  return false;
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

EscapedText::EscapedText(Buffer body) : body_(std::move(body)) {
  // Counting the indented form checks validity on the way; text that is not JSON is measured
  // as it will be written, escaped byte for byte.
  CountOut count;
  Layout<CountOut, true, true> layout(count);
  isJSON_ = walkWhole(body_.view(), layout);
  if (!isJSON_) {
    count = CountOut();
    count.add(escapedSize<Escape::String>(body_.view()));
  }
  size_ = count.count();
}

void EscapedText::writeTo(ChunkOut &out) const {
  if (isJSON_) {
    Layout<ChunkOut, true, true> layout(out);
    (void)walkWhole(body_.view(), layout);
  } else {
    escapeInto<Escape::String>(out, body_.view());
  }
}

} // namespace lumaquist::json
