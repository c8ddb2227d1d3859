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
#include <string>
#include <string_view>

namespace lumaquist::json {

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

/// A service body as the text of a tool result stands inside a JSON string: indented and
/// escaped when the body is one valid JSON value, otherwise escaped byte for byte. Making one
/// validates and measures the body (one pass that writes nothing), so the exact size is known
/// before any of it is written; writing then lays it out straight into the output, in pieces.
class EscapedText {
public:
  explicit EscapedText(Buffer body);

  /// The exact number of bytes writeTo() writes.
  std::size_t size() const { return size_; }
  /// True when the body is one valid JSON value (and so goes out indented).
  bool isJSON() const { return isJSON_; }
  /// Writes the text; its size is size().
  void writeTo(ChunkOut &out) const;

private:
  Buffer body_;
  bool isJSON_ = false;
  std::size_t size_ = 0;
};

} // namespace lumaquist::json
