// The text of a tool's answer: a service body as it stands inside the JSON string of the
// response line. This is the JSON layer's main road; the map follows a body from its arrival
// to the written line.
//
// 1. The body arrives in pieces (service/exchange.cpp). MeasureAhead (measure_ahead.cpp) walks
//    each new stretch with the grammar's scanner (scanner.h), noting places to go on from, and
//    sizes the stretches it has walked with the sizer (escape.h).
// 2. Once the last byte is in, MeasureAhead::finish walks the rest and makes an EscapedText
//    (answer_text.cpp): a small body laid out at once into memory by the layout walk
//    (layout_writer.h into a BoundedOut, output.h); a large valid one kept as it came, with
//    the exact size of its laid-out text; anything else kept to be escaped byte for byte.
// 3. The response line is written (rpc/transport.cpp) by the Writer (writer.h) into a ChunkOut
//    (output.h); the text's turn goes to EscapedText::writeTo, which copies the laid-out text,
//    lays out a large body in one pass that trusts its grammar (trusted_writer.cpp), or
//    escapes the bytes (escape.h): all of them, for a body that is not JSON or a compact body
//    already compact.
//
// Every escape comes from one table (escape_rules.h) that the escaper and the sizer both read,
// and every look at sixteen bytes at once goes through byte_scan.h: an escape rule changes in
// one place. The layout's line breaks are in line_breaks.h.
#pragma once

#include "base/buffer.h"
#include "json/layout.h"
#include "json/output.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace lumaquist::json {

/// A service body as the text of a tool result stands inside a JSON string: laid out (indented
/// or compact) and escaped when the body is one valid JSON value, otherwise escaped byte for
/// byte. Making one validates and measures the body, so the exact size is known before any of
/// it is written. A small body is laid out then and there, in one pass into memory; a large one
/// is only measured and laid out straight into the output, in pieces, while it is written, so
/// that its text never has to be held whole.
class EscapedText {
public:
  explicit EscapedText(Buffer body, Layout layout = Layout::Indented);
  EscapedText(EscapedText &&) noexcept = default;
  EscapedText &operator=(EscapedText &&) noexcept = default;

  /// The exact number of bytes writeTo() writes.
  std::size_t size() const { return size_; }
  /// True when the body is one valid JSON value (and so goes out laid out).
  bool isJSON() const { return form_ != Form::EscapeBytes; }
  /// Writes the text; its size is size().
  void writeTo(ChunkOut &out) const;

private:
  friend class MeasureAhead;
  /// What the held bytes are.
  enum class Form {
    Text,    ///< the text itself, laid out when it was made
    Indent,  ///< a valid body, indented while it is written
    Compact, ///< a valid body, compacted while it is written
    /// A valid body with no white space outside its strings: its compact text is the body
    /// escaped as one string token's inside, written as one run with no token to mind.
    CompactAsIs,
    EscapeBytes, ///< a body that is not JSON, escaped byte for byte while it is written
  };
  EscapedText(Buffer bytes, Form form, std::size_t size)
      : bytes_(std::move(bytes)), form_(form), size_(size) {}

  Buffer bytes_;
  Form form_ = Form::EscapeBytes;
  std::size_t size_ = 0;
};

/// Measures a body for an EscapedText while it is still arriving, so that most of the measuring
/// is done by the time its last byte is in. It walks on from the last place where a value was
/// known to be whole (a delimiter seen after it) and never trusts a token that might still
/// grow; finish() walks the rest. The result is the same as EscapedText's own measuring.
///
/// A valid body's laid-out text is measured without being laid out: it is the body escaped as
/// a string, less its white space outside strings, plus what the layout adds (line breaks and
/// indentation, the blank after each colon), which the walk counts.
///
/// It also tells early when the text is sure to be larger than a limit, so that the rest of
/// the body need not be received: a valid body's text is at least what its walk has seen (the
/// token cut short at its end included), and any other body's text is at least the body itself
/// (escaping never shrinks), so the text is at least the smaller of the two, or the body's size
/// once the body is known to be no JSON.
class MeasureAhead {
public:
  static constexpr std::size_t kDefaultWalkStep = std::size_t{256} << 10;
  /// Bodies up to this size are laid out in one pass into memory when they are complete.
  static constexpr std::size_t kDefaultLayOutOnceUpTo = kDefaultWalkStep;

  /// `layout`: of a valid body's text. `limit`: the text size grew() watches for.
  /// `walkStep`: how much more of the body to wait for before walking on (tests use 1).
  /// `layOutOnceUpTo`: the largest body laid out into memory by finish(), if none of it was
  /// measured ahead (tests use 0 to have every body measured and laid out while written).
  explicit MeasureAhead(Layout layout = Layout::Indented, std::size_t limit = SIZE_MAX,
                        std::size_t walkStep = kDefaultWalkStep,
                        std::size_t layOutOnceUpTo = kDefaultLayOutOnceUpTo);
  ~MeasureAhead();
  MeasureAhead(const MeasureAhead &) = delete;
  MeasureAhead &operator=(const MeasureAhead &) = delete;

  /// Takes note of the body received so far (it only ever grows at its end). Walks on only
  /// once enough has arrived since the last walk, so the work stays in proportion to the body.
  /// False once the text is sure to be larger than the limit. Never throws: when memory runs
  /// out, finish() simply measures the whole body.
  bool grew(std::string_view bodySoFar) noexcept;

  /// The measured text of the complete `body`, whose start is what grew() saw.
  EscapedText finish(Buffer body);

  struct Progress; ///< where the measuring stands (measure_ahead.cpp)

private:
  std::unique_ptr<Progress> progress_;
};

} // namespace lumaquist::json
