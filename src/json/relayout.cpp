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

/// Writes a line break indented `depth` levels (after a comma when `comma`), then `close` if it
/// is not '\0': in one room of `out` when it fits there, else piece by piece.
template <bool InString, class Out>
void writeLineBreak(Out &out, bool comma, std::size_t depth, char close) {
  constexpr std::size_t kBreakSize = InString ? 2 : 1; // \n or a line feed
  const char *from = lineBreaks<InString>() + (comma ? 0 : 1);
  const std::size_t size = (comma ? 1 : 0) + kBreakSize + 2 * depth;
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

/// Walk handler that writes the tokens of `text` back with a new layout to `Out`: compacted,
/// or indented, and either as plain JSON or escaped as the inside of a JSON string. With a
/// CountOut it only adds up the size of what it would write.
template <class Out, bool Indent, bool InString> class LayoutWriter {
public:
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
    const std::string_view close = isObject ? "}" : "]";
    if (Indent && !empty_) {
      // The closing bracket goes on a line of its own, without a comma before it.
      if constexpr (kCounting)
        out_.add(kBreakSize + 2 * open_.size() + 1);
      else
        writeLineBreak<InString>(out_, false, open_.size(), close[0]);
    } else {
      out_.append(close);
    }
    empty_ = false;
  }

  /// Takes up the layout where a walk stopped at a delimiter, after a whole value, inside the
  /// containers `open`.
  void resumeAfterValue(const std::vector<unsigned char> &open) {
    open_ = open;
    empty_ = false;
  }

private:
  static constexpr bool kCounting = std::is_same_v<Out, CountOut>;
  static constexpr std::size_t kBreakSize = InString ? 2 : 1; // \n or a line feed
  static constexpr Escape kMode = InString ? Escape::HtmlInString : Escape::Html;

  /// Array elements start a line; an object member's value follows its key on the same line.
  bool inArray() const { return !open_.empty() && open_.back() == 0; }

  /// Writes, in this order: the comma and line break before an item (when `item`; a comma
  /// only when something came before it in its container, a line break only when indenting),
  /// `token` (escaped when it is a string token, its quotes included) and `after`. All of it
  /// goes through one room() of the output when it fits there, so that the cursor stays in a
  /// register; very deep lines and long strings are written piece by piece.
  void write(bool item, std::string_view token, bool isString, std::string_view after) {
    const std::size_t comma = item && !empty_ ? 1 : 0;
    const std::size_t breakSize = !item    ? 0
                                  : Indent ? comma + kBreakSize + 2 * open_.size()
                                           : comma;
    const char *breakText = breaks_ + 1 - comma;
    if (item) empty_ = false;
    // Inside a string a string token's quotes become \" and are written here; the escaper
    // looks only at what is between them.
    const std::string_view inside =
        isString && InString ? token.substr(1, token.size() - 2) : token;
    const std::string_view quote = isString && InString ? "\\\"" : "";
    if constexpr (kCounting) {
      static_assert(InString, "only text inside a string is measured");
      out_.add(breakSize + after.size() +
               (isString ? 4 + escapedSize<kMode>(inside, textEnd_) : token.size()));
      return;
    } else {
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
  }

  Out &out_;
  const char *textEnd_; ///< the end of the text walked: blocks may be read up to it
  const char *breaks_;
  std::vector<unsigned char> open_; // 1 for an object
  bool empty_ = false;              // nothing written yet in the innermost open container
};

/// Lays out `text`, which a walk has already found to be one valid JSON value, indented or
/// compact and escaped as the inside of a JSON string: the same bytes as
/// LayoutWriter<ChunkOut, Indent, true> writes, without checking the grammar a second time. Outside
/// strings each byte of a valid text is white space, a bracket, a comma, a colon or part of a
/// number or literal, so one look at it is enough; this is the write pass of a large body, which
/// was validated as it arrived.
template <bool Indent> void writeValid(ChunkOut &out, std::string_view text) {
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
  LayoutWriter<ChunkOut, Indent, InString> layout(sink, text);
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

EscapedText::EscapedText(Buffer body, Layout layout)
    : EscapedText(MeasureAhead(layout).finish(std::move(body))) {}

namespace {

/// Checkpoints are kept only this many containers deep, so that noting one stays cheap.
constexpr std::size_t kMaxCheckpointDepth = 8;
/// ... and only one in this many bytes of text: a walk that stops at the end of the text
/// received so far goes back at most about this far, while a delimiter costs one comparison.
constexpr std::size_t kCheckpointSpacing = 4096;

/// The most text a small body is laid out into in memory.
constexpr std::size_t kLaidOutTextLimit = std::size_t{2} << 20;

/// How far a walk over the body received so far came.
enum class Walked {
  Whole,      ///< one whole value, with only white space after it
  Unfinished, ///< the text ended too soon: more of it may still make it valid
  Invalid,    ///< not JSON, however the text goes on
};

} // namespace

/// Where the last walk can be taken up again.
struct MeasureAhead::Progress {
  bool started = false;            ///< a checkpoint exists; otherwise start at the beginning
  std::size_t offset = 0;          ///< of the delimiter after the last whole value
  std::vector<unsigned char> open; ///< the containers open there
  std::size_t count = 0;           ///< bytes of text laid out up to there
  Layout layout = Layout::Indented;
  std::size_t limit = SIZE_MAX;   ///< the text size grew() watches for
  std::size_t walkStep = 0;       ///< how much more to wait for between walks
  std::size_t layOutOnceUpTo = 0; ///< the largest body finish() lays out into memory
  std::size_t nextWalkAt = 0;     ///< walk again once the body is this long
  bool invalid = false;           ///< the body is known to be no JSON
  std::size_t leastValidText = 0; ///< the least text of the body, should it be valid
  bool broken = false;            ///< memory ran out: measure everything at the end
};

namespace {

/// The counting layout, noting each delimiter it passes as the new place to go on from.
template <bool Indent> class NotingLayout {
public:
  NotingLayout(LayoutWriter<CountOut, Indent, true> &layout, CountOut &count,
               MeasureAhead::Progress &noted)
      : layout_(layout), count_(count), noted_(noted) {}
  Error onScalar(TokenKind kind, std::string_view raw) { return layout_.onScalar(kind, raw); }
  void onBegin(bool isObject) { layout_.onBegin(isObject); }
  void onKey(std::string_view raw) { layout_.onKey(raw); }
  void onEnd(bool isObject) { layout_.onEnd(isObject); }
  void onDelimiter(std::size_t offset, const std::vector<unsigned char> &open) {
    if (offset < nextCheckpoint_ || open.size() > kMaxCheckpointDepth) return;
    nextCheckpoint_ = offset + kCheckpointSpacing;
    noted_.started = true;
    noted_.offset = offset;
    noted_.open = open;
    noted_.count = count_.count();
  }

private:
  LayoutWriter<CountOut, Indent, true> &layout_;
  CountOut &count_;
  MeasureAhead::Progress &noted_;
  std::size_t nextCheckpoint_ = 0;
};

/// Walks `text` on from `from` (or from its start) with `handler` over `layout`. `stoppedAt`
/// is where the scanner stood at the end: at the start of a token the text cut short, if any.
template <bool Indent, class Handler>
Walked walkOn(std::string_view text, const MeasureAhead::Progress &from,
              LayoutWriter<CountOut, Indent, true> &layout, CountOut &count, Handler &handler,
              std::size_t *stoppedAt = nullptr) {
  Scanner scanner(text);
  std::vector<unsigned char> open = from.open;
  count.add(from.count);
  if (from.started) {
    scanner.resumeAt(from.offset, open.size());
    layout.resumeAfterValue(open);
  }
  const Error walked = scanner.walkFrom(handler, open, from.started);
  if (stoppedAt) *stoppedAt = scanner.offset();
  if (tookWholeText(scanner, walked)) return Walked::Whole;
  return walked && scanner.ranOutOfText() ? Walked::Unfinished : Walked::Invalid;
}

template <bool Indent>
void walkAhead(std::string_view bodySoFar, MeasureAhead::Progress &progress) {
  MeasureAhead::Progress noted = progress;
  CountOut count;
  LayoutWriter<CountOut, Indent, true> layout(count, bodySoFar);
  NotingLayout<Indent> handler(layout, count, noted);
  // The walk stops where the text received so far ends (or at an error); only the places it
  // noted on the way are kept.
  std::size_t stoppedAt = 0;
  const Walked walked = walkOn(bodySoFar, progress, layout, count, handler, &stoppedAt);
  const bool movedOn = noted.started && (!progress.started || noted.offset > progress.offset);
  noted.nextWalkAt =
      movedOn ? bodySoFar.size() + progress.walkStep : bodySoFar.size() * 2; // else back off
  noted.invalid = walked == Walked::Invalid;
  // Should the body turn out valid, its text holds all that was laid out up to where the walk
  // stopped, and the token cut short there, escaped, at no fewer bytes than it has.
  noted.leastValidText = count.count() + (bodySoFar.size() - stoppedAt);
  progress = std::move(noted);
}

} // namespace

MeasureAhead::MeasureAhead(Layout layout, std::size_t limit, std::size_t walkStep,
                           std::size_t layOutOnceUpTo)
    : progress_(std::make_unique<Progress>()) {
  progress_->layout = layout;
  progress_->limit = limit;
  progress_->walkStep = walkStep;
  progress_->layOutOnceUpTo = layOutOnceUpTo;
  progress_->nextWalkAt = walkStep;
}
MeasureAhead::~MeasureAhead() = default;

bool MeasureAhead::grew(std::string_view bodySoFar) noexcept {
  Progress &progress = *progress_;
  if (!progress.broken && !progress.invalid && bodySoFar.size() >= progress.nextWalkAt) {
    try {
      if (progress.layout == Layout::Indented)
        walkAhead<true>(bodySoFar, progress);
      else
        walkAhead<false>(bodySoFar, progress);
    } catch (...) {
      progress.broken = true;
    }
  }
  // A valid body's text is at least what the last walk laid out; any other body's text is at
  // least the body.
  const std::size_t leastText =
      progress.invalid ? bodySoFar.size() : std::min(progress.leastValidText, bodySoFar.size());
  return leastText <= progress.limit;
}

EscapedText MeasureAhead::finish(Buffer body) {
  return progress_->layout == Layout::Indented ? finishAs<true>(std::move(body))
                                               : finishAs<false>(std::move(body));
}

template <bool Indent> EscapedText MeasureAhead::finishAs(Buffer body) {
  const Progress &progress = *progress_;
  const auto escapedBytes = [&body] {
    const std::size_t size = escapedSize<Escape::String>(body.view());
    return EscapedText(std::move(body), EscapedText::Form::EscapeBytes, size);
  };
  if (progress.invalid) return escapedBytes();
  // A small body that nothing was measured of yet is laid out into memory in one pass, which
  // validates and measures it as well. Its text may still be too large to hold (deep nesting
  // multiplies the indentation): past kLaidOutTextLimit the layout keeps nothing more, and the
  // body is measured instead, like a large one.
  if (!progress.started && body.size() <= progress.layOutOnceUpTo) {
    BoundedOut out(kLaidOutTextLimit);
    LayoutWriter<BoundedOut, Indent, true> layout(out, body.view());
    if (!walkWhole(body.view(), layout)) return escapedBytes();
    if (!out.exceeded()) {
      Buffer text = out.take();
      const std::size_t size = text.size();
      return EscapedText(std::move(text), EscapedText::Form::Text, size);
    }
  }
  static const Progress kFromTheStart;
  const Progress &from = progress.broken ? kFromTheStart : progress;
  // Counting the laid-out form checks validity on the way; text that is not JSON is measured
  // as it will be written, escaped byte for byte.
  CountOut count;
  LayoutWriter<CountOut, Indent, true> layout(count, body.view());
  if (walkOn<Indent>(body.view(), from, layout, count, layout) == Walked::Whole)
    return EscapedText(std::move(body),
                       Indent ? EscapedText::Form::Indent : EscapedText::Form::Compact,
                       count.count());
  return escapedBytes();
}

void EscapedText::writeTo(ChunkOut &out) const {
  switch (form_) {
  case Form::Text:
    out.append(bytes_.data(), bytes_.size());
    return;
  case Form::Indent:
    writeValid<true>(out, bytes_.view());
    return;
  case Form::Compact:
    writeValid<false>(out, bytes_.view());
    return;
  case Form::EscapeBytes:
    escapeInto<Escape::String>(out, bytes_.view());
    return;
  }
}

} // namespace lumaquist::json
