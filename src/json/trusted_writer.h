// The write pass of a large answer: a body that a walk has already found to be one valid JSON
// value, laid out and escaped as the inside of a JSON string straight into the output.
#pragma once

#include "json/layout.h"
#include "json/output.h"

#include <string_view>

namespace lumaquist::json {

/// Writes `text`, one valid JSON value, in `layout` and escaped as the inside of a JSON string:
/// the same bytes as the layout walk (layout_writer.h) writes, without checking the grammar a
/// second time. Outside strings each byte of a valid text is white space, a bracket, a comma, a
/// colon or part of a number or literal, so one look at it is enough; strings are escaped up
/// to their closing quote. Tests and fuzzing hold the two to the same bytes.
void writeTrusted(ChunkOut &out, std::string_view text, Layout layout);

} // namespace lumaquist::json
