#include "json/relayout.h"

#include "json/escape.h"
#include "json/scanner.h"

#include <type_traits>
#include <vector>

namespace lumaquist::json {

namespace {

/// A comma, a line break (written as \n inside a string) and enough spaces for the deepest
/// line: every break and its indentation is one copy of a piece of it, whatever the depth.
template <bool InString> const char *lineBreaks() {
  static const std::string breaks =
      std::string(InString ? ",\\n" : ",\n") + std::string(2 * kMaxDepth, ' ');
  return breaks.data();
}

/// Walk handler that writes the tokens of `text` back with a new layout to `Out`: compacted,
/// or indented, and either as plain JSON or escaped as the inside of a JSON string.
template <class Out, bool Indent, bool InString> class Layout {
public:
  Layout(Out &out, std::string_view text)
      : out_(out), textEnd_(text.data() + text.size()), breaks_(lineBreaks<InString>()) {}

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
    if (Indent && !empty_) out_.append(breaks_ + 1, kBreakSize + 2 * open_.size());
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
  static constexpr std::size_t kBreakSize = InString ? 2 : 1; // \n or a line feed

  /// Array elements start a line; an object member's value follows its key on the same line.
  void beforeValue() {
    if (!open_.empty() && open_.back() == 0) beforeItem();
  }
  /// The comma after the item before, if any, and with indentation the line break.
  void beforeItem() {
    const std::size_t comma = empty_ ? 0 : 1;
    if (Indent)
      out_.append(breaks_ + 1 - comma, comma + kBreakSize + 2 * open_.size());
    else if (comma)
      out_.put(',');
    empty_ = false;
  }
  /// A string token (with its quotes), escaped. Inside a string its quotes become \" and are
  /// written here; the escaper looks only at what is between them.
  void copyString(std::string_view raw) {
    if constexpr (InString) {
      const std::string_view inside = raw.substr(1, raw.size() - 2);
      if constexpr (std::is_same_v<Out, CountOut>) {
        out_.add(4 + escapedSize<Escape::HtmlInString>(inside, textEnd_));
      } else {
        out_.append("\\\"", 2);
        escapeInto<Escape::HtmlInString>(out_, inside, textEnd_);
        out_.append("\\\"", 2);
      }
    } else {
      escapeInto<Escape::Html>(out_, raw, textEnd_);
    }
  }

  Out &out_;
  const char *textEnd_; ///< the end of the text walked: blocks may be read up to it
  const char *breaks_;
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
  Layout<ChunkOut, Indent, InString> layout(sink, text);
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

/// The most text a small body is laid out into in memory.
constexpr std::size_t kLaidOutTextLimit = std::size_t{2} << 20;

} // namespace

/// Where the last walk can be taken up again.
struct MeasureAhead::Progress {
  bool started = false;            ///< a checkpoint exists; otherwise start at the beginning
  std::size_t offset = 0;          ///< of the delimiter after the last whole value
  std::vector<unsigned char> open; ///< the containers open there
  std::size_t count = 0;           ///< bytes of text laid out up to there
  std::size_t walkStep = 0;        ///< how much more to wait for between walks
  std::size_t layOutOnceUpTo = 0;  ///< the largest body finish() lays out into memory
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

MeasureAhead::MeasureAhead(std::size_t walkStep, std::size_t layOutOnceUpTo)
    : progress_(std::make_unique<Progress>()) {
  progress_->walkStep = walkStep;
  progress_->layOutOnceUpTo = layOutOnceUpTo;
  progress_->nextWalkAt = walkStep;
}
MeasureAhead::~MeasureAhead() = default;

void MeasureAhead::grew(std::string_view bodySoFar) noexcept {
  Progress &progress = *progress_;
  if (progress.broken || bodySoFar.size() < progress.nextWalkAt) return;
  try {
    Progress noted = progress;
    CountOut count;
    Layout<CountOut, true, true> layout(count, bodySoFar);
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
  // A small body that nothing was measured of yet is laid out into memory in one pass, which
  // validates and measures it as well. Its text may still be too large to hold (deep nesting
  // multiplies the indentation): past kLaidOutTextLimit the layout keeps nothing more, and the
  // body is measured instead, like a large one.
  if (!progress_->started && body.size() <= progress_->layOutOnceUpTo) {
    BoundedOut out(kLaidOutTextLimit);
    Layout<BoundedOut, true, true> layout(out, body.view());
    if (!walkWhole(body.view(), layout)) {
      const std::size_t size = escapedSize<Escape::String>(body.view());
      return EscapedText(std::move(body), EscapedText::Form::EscapeBytes, size);
    }
    if (!out.exceeded()) {
      Buffer text = out.take();
      const std::size_t size = text.size();
      return EscapedText(std::move(text), EscapedText::Form::Text, size);
    }
  }
  static const Progress kFromTheStart;
  const Progress &from = progress_->broken ? kFromTheStart : *progress_;
  // Counting the indented form checks validity on the way; text that is not JSON is measured
  // as it will be written, escaped byte for byte.
  CountOut count;
  Layout<CountOut, true, true> layout(count, body.view());
  if (walkOn(body.view(), from, layout, count, layout))
    return EscapedText(std::move(body), EscapedText::Form::Indent, count.count());
  const std::size_t size = escapedSize<Escape::String>(body.view());
  return EscapedText(std::move(body), EscapedText::Form::EscapeBytes, size);
}

void EscapedText::writeTo(ChunkOut &out) const {
  switch (form_) {
  case Form::Text:
    out.append(bytes_.data(), bytes_.size());
    return;
  case Form::Indent: {
    Layout<ChunkOut, true, true> layout(out, bytes_.view());
    (void)walkWhole(bytes_.view(), layout);
    return;
  }
  case Form::EscapeBytes:
    escapeInto<Escape::String>(out, bytes_.view());
    return;
  }
}

} // namespace lumaquist::json
