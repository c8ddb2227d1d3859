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

} // namespace lumaquist::json
