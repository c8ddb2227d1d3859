// What the settings choose about the tools: which are offered, whether the catalogue carries
// titles and hints, and how answers are laid out and bounded.
#pragma once

#include "service/http_client.h"
#include "json/layout.h"

#include <bitset>
#include <cstddef>
#include <string_view>

namespace lumaquist::tools {

/// The number of tools in the catalogue.
inline constexpr std::size_t kToolCount = 13;

/// The answer-text limit by default: the text as it will stand escaped in the response line.
/// A line past 10 MiB makes the common client library drop the whole connection; this keeps
/// the line below that, with room for its envelope.
inline constexpr std::size_t kDefaultMaxAnswerBytes = 10'000'000;
/// The setting that changes it, named in the message of an answer past it.
inline constexpr std::string_view kMaxAnswerBytesVariable = "LUMAQUIST_MAX_ANSWER_BYTES";
/// The range LUMAQUIST_MAX_ANSWER_BYTES may set it in; the top is the body limit.
inline constexpr std::size_t kLeastMaxAnswerBytes = 1000;
inline constexpr std::size_t kGreatestMaxAnswerBytes = service::kMaxBodyBytes;

struct ToolOptions {
  /// The tools offered, by their place in the catalogue (LUMAQUIST_TOOLS); all by default. A
  /// call to any other is an unknown tool.
  std::bitset<kToolCount> offered = std::bitset<kToolCount>().set();
  /// Of those, the tools the caller may see and call (remote mode's policy); all by default. A
  /// call to another is refused as not offered to this caller.
  std::bitset<kToolCount> caller = std::bitset<kToolCount>().set();
  /// tools/list shows each tool's title and hints (LUMAQUIST_TOOL_ANNOTATIONS).
  bool annotations = false;
  /// The layout of a valid JSON answer (LUMAQUIST_ANSWER_LAYOUT).
  json::Layout layout = json::Layout::Indented;
  /// The largest text of one result, as it stands escaped in the line
  /// (LUMAQUIST_MAX_ANSWER_BYTES).
  std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  /// A result whose answer is JSON also carries it as structuredContent
  /// (LUMAQUIST_STRUCTURED), for every client.
  bool structured = false;
  /// The host views (LUMAQUIST_VIEWS): offered to a client that declares the extension, with
  /// structured results for it.
  bool views = false;
};

} // namespace lumaquist::tools
