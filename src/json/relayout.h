// Changing the layout of JSON text without decoding it: validity check, compaction and
// two-space indentation in one pass over the bytes, with no tree built. Member order, duplicate
// members and the written form of numbers stay exactly as they came.
//
// Layout rules:
// - compaction drops all white space outside strings; inside strings "<", ">" and "&" become
//   \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029, and every other byte
//   is kept as it is;
// - indentation puts each member or element on its own line, two spaces deeper per level, with
//   the separating comma at the end of the line, ": " after member names, and each closing
//   bracket on its own line at the depth of the line that opened it; empty {} and [] stay on
//   one line; no line feed follows the last bracket.
#pragma once

#include "base/buffer.h"
#include "json/output.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumaquist::json {

/// How a valid JSON body is laid out for the assistant.
enum class Layout {
  Indented, ///< compacted, then two-space indentation
  Compact,  ///< compacted only
};

/// True when `text` is exactly one JSON value with only JSON white space around it.
bool isValid(std::string_view text);

/// Appends `text` compacted. When it is not one valid value, returns false and leaves `out`
/// as it was.
bool appendCompact(std::string &out, std::string_view text);

/// Appends `text` compacted and indented. When it is not one valid value, returns false and
/// leaves `out` as it was.
bool appendIndented(std::string &out, std::string_view text);

/// Like appendIndented, but appends the indented text escaped as the inside of a JSON string.
bool appendIndentedEscaped(std::string &out, std::string_view text);

/// A service body as the text of a tool result stands inside a JSON string: laid out (indented
/// or compact) and escaped when the body is one valid JSON value, otherwise escaped byte for
/// byte. Making one validates and measures the body, so the exact size is known before any of
/// it is written. A small body is laid out then and there, in one pass into memory; a large one
/// is only measured (one pass that writes nothing) and laid out straight into the output, in
/// pieces, while it is written, so that its text never has to be held whole.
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
    Text,        ///< the text itself, laid out when it was made
    Indent,      ///< a valid body, indented while it is written
    Compact,     ///< a valid body, compacted while it is written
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
/// It also tells early when the text is sure to be larger than a limit, so that the rest of
/// the body need not be received: a valid body's text is at least what its last walk laid out
/// (with the token cut short at its end), and any other body's text is at least the body itself
/// (escaping never shrinks), so the text is at least the smaller of the two, or the body's size
/// once the body is known to be no JSON.
class MeasureAhead {
public:
  static constexpr std::size_t kDefaultWalkStep = 256 * 1024;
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

  struct Progress; ///< where the measuring stands (relayout.cpp)

private:
  template <bool Indent> EscapedText finishAs(Buffer body);

  std::unique_ptr<Progress> progress_;
};

} // namespace lumaquist::json
