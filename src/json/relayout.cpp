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

  /// Takes up the layout where a walk stopped at a delimiter, after a whole value, inside the
  /// containers `open`.
  void resumeAfterValue(const std::vector<unsigned char> &open) {
    open_ = open;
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
  bool empty_ = false;              // nothing written yet in the innermost open container
};

/// True when a walk that ended with `walked` took one whole value and only white space is left.
bool tookWholeText(Scanner &scanner, const Error &walked) {
  if (walked) return false;
  scanner.skipSpace();
  return scanner.offset() == scanner.text().size();
}

template <class Handler> bool walkWhole(std::string_view text, Handler &handler) {
  Scanner scanner(text);
  return tookWholeText(scanner, scanner.walk(handler));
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

EscapedText::EscapedText(Buffer body) : EscapedText(MeasureAhead().finish(std::move(body))) {}

namespace {

/// Checkpoints are kept only this many containers deep, so that noting one stays cheap.
constexpr std::size_t kMaxCheckpointDepth = 8;

} // namespace

/// Where the last walk can be taken up again.
struct MeasureAhead::Progress {
  bool started = false;            ///< a checkpoint exists; otherwise start at the beginning
  std::size_t offset = 0;          ///< of the delimiter after the last whole value
  std::vector<unsigned char> open; ///< the containers open there
  std::size_t count = 0;           ///< bytes of text laid out up to there
  std::size_t walkStep = 0;        ///< how much more to wait for between walks
  std::size_t nextWalkAt = 0;      ///< walk again once the body is this long
  bool broken = false;             ///< memory ran out: measure everything at the end
};

namespace {

/// The counting layout, noting each delimiter it passes as the new place to go on from.
class NotingLayout {
public:
  NotingLayout(Layout<CountOut, true, true> &layout, CountOut &count, MeasureAhead::Progress &noted)
      : layout_(layout), count_(count), noted_(noted) {}
  Error onScalar(TokenKind kind, std::string_view raw) { return layout_.onScalar(kind, raw); }
  void onBegin(bool isObject) { layout_.onBegin(isObject); }
  void onKey(std::string_view raw) { layout_.onKey(raw); }
  void onEnd(bool isObject) { layout_.onEnd(isObject); }
  void onDelimiter(std::size_t offset, const std::vector<unsigned char> &open) {
    if (open.size() > kMaxCheckpointDepth) return;
    noted_.started = true;
    noted_.offset = offset;
    noted_.open = open;
    noted_.count = count_.count();
  }

private:
  Layout<CountOut, true, true> &layout_;
  CountOut &count_;
  MeasureAhead::Progress &noted_;
};

/// Walks `text` on from `from` (or from its start) with `handler` over `layout`; true when the
/// walk completed one value with only white space after it.
template <class Handler>
bool walkOn(std::string_view text, const MeasureAhead::Progress &from,
            Layout<CountOut, true, true> &layout, CountOut &count, Handler &handler) {
  Scanner scanner(text);
  std::vector<unsigned char> open = from.open;
  count.add(from.count);
  if (from.started) {
    scanner.resumeAt(from.offset, open.size());
    layout.resumeAfterValue(open);
  }
  return tookWholeText(scanner, scanner.walkFrom(handler, open, from.started));
}

} // namespace

MeasureAhead::MeasureAhead(std::size_t walkStep) : progress_(std::make_unique<Progress>()) {
  progress_->walkStep = walkStep;
  progress_->nextWalkAt = walkStep;
}
MeasureAhead::~MeasureAhead() = default;

void MeasureAhead::grew(std::string_view bodySoFar) noexcept {
  Progress &progress = *progress_;
  if (progress.broken || bodySoFar.size() < progress.nextWalkAt) return;
  try {
    Progress noted = progress;
    CountOut count;
    Layout<CountOut, true, true> layout(count);
    NotingLayout handler(layout, count, noted);
    // The walk stops where the text received so far ends (or at an error, which the final
    // walk will meet again); only the places it noted on the way are kept.
    (void)walkOn(bodySoFar, progress, layout, count, handler);
    const bool movedOn = noted.started && (!progress.started || noted.offset > progress.offset);
    noted.nextWalkAt =
        movedOn ? bodySoFar.size() + progress.walkStep : bodySoFar.size() * 2; // else back off
    progress = std::move(noted);
  } catch (...) {
    progress.broken = true;
  }
}

EscapedText MeasureAhead::finish(Buffer body) {
  static const Progress kFromTheStart;
  const Progress &from = progress_->broken ? kFromTheStart : *progress_;
  // Counting the indented form checks validity on the way; text that is not JSON is measured
  // as it will be written, escaped byte for byte.
  CountOut count;
  Layout<CountOut, true, true> layout(count);
  const bool isJSON = walkOn(body.view(), from, layout, count, layout);
  const std::size_t size = isJSON ? count.count() : escapedSize<Escape::String>(body.view());
  return EscapedText(std::move(body), isJSON, size);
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
