#include "json/relayout.h"

#include "json/scanner.h"
#include "json/writer.h"

#include <array>
#include <vector>

namespace lumaquist::json {

namespace {

/// A line feed followed by enough spaces for the deepest line, so that starting a new line is
/// one copy whatever its depth.
const std::string &newlinePad() {
  static const std::string pad = "\n" + std::string(2 * kMaxDepth, ' ');
  return pad;
}

/// Output straight into a string.
struct PlainSink {
  std::string &out;
  void put(char c) { out.push_back(c); }
  void write(std::string_view s) { out.append(s); }
  void writePlain(std::string_view s) { out.append(s); }
  void newline(std::size_t spaces) { out.append(newlinePad(), 0, 1 + spaces); }
};

/// Output escaped as the inside of a JSON string.
struct EscapingSink {
  std::string &out;
  void put(char c) { out.push_back(c); } // structural characters are never escaped
  void write(std::string_view s) { appendEscaped(out, s); }
  /// Numbers and literals: nothing in them needs escaping.
  void writePlain(std::string_view s) { out.append(s); }
  void newline(std::size_t spaces) {
    out.append("\\n");
    out.append(newlinePad(), 1, spaces);
  }
};

/// Walk handler that writes tokens back with new layout.
template <class Sink, bool Indent> class Layout {
public:
  explicit Layout(Sink sink) : sink_(sink) {}

  Error onScalar(TokenKind kind, std::string_view raw) {
    beforeValue();
    if (kind == TokenKind::String)
      copyString(raw);
    else
      sink_.writePlain(raw);
    return {};
  }
  void onBegin(bool isObject) {
    beforeValue();
    sink_.put(isObject ? '{' : '[');
    open_.push_back(isObject);
    empty_ = true;
  }
  void onKey(std::string_view raw) {
    beforeItem();
    copyString(raw);
    sink_.put(':');
    if (Indent) sink_.put(' ');
  }
  void onEnd(bool isObject) {
    open_.pop_back();
    if (Indent && !empty_) newline();
    sink_.put(isObject ? '}' : ']');
    empty_ = false;
  }

private:
  /// Array elements start a line; an object member's value follows its key on the same line.
  void beforeValue() {
    if (!open_.empty() && !open_.back()) beforeItem();
  }
  void beforeItem() {
    if (!empty_) sink_.put(',');
    if (Indent) newline();
    empty_ = false;
  }
  void newline() { sink_.newline(2 * open_.size()); }
  /// Copies a string token, quotes included, escaping the HTML characters and the two line
  /// separators that some JavaScript parsers take for line ends.
  void copyString(std::string_view raw) {
    std::size_t runStart = 0;
    const std::size_t n = raw.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!kStringSpecial[static_cast<unsigned char>(raw[i])]) continue;
      const char c = raw[i];
      const char *escape = nullptr;
      std::size_t skip = 1;
      if (c == '<') {
        escape = "\\u003c";
      } else if (c == '>') {
        escape = "\\u003e";
      } else if (c == '&') {
        escape = "\\u0026";
      } else if (i + 2 < n && raw[i + 1] == '\x80' &&
                 (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        escape = raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        skip = 3;
      }
      if (!escape) continue;
      sink_.write(raw.substr(runStart, i - runStart));
      sink_.write(escape);
      i += skip - 1;
      runStart = i + 1;
    }
    sink_.write(raw.substr(runStart));
  }

  /// The bytes copyString must look at: the HTML characters and the lead byte of U+2028/9.
  static constexpr auto kStringSpecial = [] {
    std::array<bool, 256> table{};
    for (const char c : {'<', '>', '&', '\xE2'})
      table[static_cast<unsigned char>(c)] = true;
    return table;
  }();

  Sink sink_;
  std::vector<bool> open_; // true for an object
  bool empty_ = false;     // nothing written yet in the innermost open container
};

struct Check {
  Error onScalar(TokenKind, std::string_view) { return {}; }
  void onBegin(bool) {}
  void onKey(std::string_view) {}
  void onEnd(bool) {}
};

template <class Handler> bool walkWhole(std::string_view text, Handler &handler) {
  Scanner scanner(text);
  if (scanner.walk(handler)) return false;
  scanner.skipSpace();
  return scanner.offset() == text.size();
}

template <class Sink, bool Indent> bool layoutInto(std::string &out, std::string_view text) {
  const std::size_t before = out.size();
  Layout<Sink, Indent> layout(Sink{out});
  if (walkWhole(text, layout)) return true;
  out.resize(before);
  return false;
}

} // namespace

bool isValid(std::string_view text) {
  Check check;
  return walkWhole(text, check);
}

bool appendCompact(std::string &out, std::string_view text) {
  return layoutInto<PlainSink, false>(out, text);
}

bool appendIndented(std::string &out, std::string_view text) {
  return layoutInto<PlainSink, true>(out, text);
}

bool appendIndentedEscaped(std::string &out, std::string_view text) {
  return layoutInto<EscapingSink, true>(out, text);
}

} // namespace lumaquist::json
