// The layout of service bodies: valid input gives valid output, the compacted output equals
// the compacted input, the escaped variant equals escaping the indented text, and invalid input
// is refused by all three layouts alike, leaving the output untouched. A tool result's text,
// measured before it is written, has exactly the measured size when written in pieces, and is
// the escaped laid-out text for JSON (indented or compact) and the escaped bytes for anything
// else, whether it was laid out when made or while written; measured ahead while the body
// arrives in pieces, it comes out the same.
#include "check.h"
#include "support/pieces.h"
#include "json/answer_text.h"
#include "json/layout.h"
#include "json/writer.h"

#include <cstdint>

using namespace lumaquist;

namespace {

/// `text` written through a tiny buffer so every piece boundary is crossed; checks that the
/// measured size is the written size.
std::string written(const json::EscapedText &text) {
  std::string bytes =
      test::writtenInSmallPieces([&text](json::ChunkOut &out) { text.writeTo(out); });
  FUZZ_CHECK(bytes.size() == text.size());
  return bytes;
}

/// The text of a tool result for `input`. A small body is laid out when it is made; the same
/// body measured and laid out only while it is written must come out the same.
std::string writtenText(std::string_view input, json::Layout layout) {
  const json::EscapedText laidOut(Buffer::copyOf(input), layout);
  const json::EscapedText streamed =
      json::MeasureAhead(layout, SIZE_MAX, json::MeasureAhead::kDefaultWalkStep,
                         /*layOutOnceUpTo=*/0)
          .finish(Buffer::copyOf(input));
  FUZZ_CHECK(laidOut.isJSON() == json::isValid(input));
  FUZZ_CHECK(streamed.isJSON() == laidOut.isJSON());
  std::string text = written(laidOut);
  FUZZ_CHECK(written(streamed) == text);
  return text;
}

} // namespace

/// Measuring ahead, with the body arriving in pieces cut where its first byte says, gives the
/// same validity and size as measuring it whole, in either layout; and it refuses the rest of
/// a body only when the whole text is in fact larger than the limit (taken from the input).
void checkMeasuredAhead(std::string_view input, json::Layout layout) {
  const json::EscapedText whole(Buffer::copyOf(input), layout);
  const std::size_t limit = input.size() < 2 ? 0 : static_cast<unsigned char>(input[1]) * 8u;
  json::MeasureAhead ahead(layout, limit, /*walkStep=*/1);
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 13;
  for (std::size_t end = piece; end < input.size(); end += piece)
    if (!ahead.grew(input.substr(0, end))) FUZZ_CHECK(whole.size() > limit);
  const json::EscapedText measured = ahead.finish(Buffer::copyOf(input));
  FUZZ_CHECK(measured.isJSON() == whole.isJSON());
  FUZZ_CHECK(measured.size() == whole.size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const bool valid = json::isValid(input);
  const std::string text = writtenText(input, json::Layout::Indented);
  const std::string compactText = writtenText(input, json::Layout::Compact);
  checkMeasuredAhead(input, json::Layout::Indented);
  checkMeasuredAhead(input, json::Layout::Compact);
  std::string compact, indented, escaped;
  FUZZ_CHECK(json::appendCompact(compact, input) == valid);
  FUZZ_CHECK(json::appendIndented(indented, input) == valid);
  FUZZ_CHECK(json::appendIndentedEscaped(escaped, input) == valid);
  if (!valid) {
    FUZZ_CHECK(compact.empty() && indented.empty() && escaped.empty());
    std::string escapedBytes;
    json::appendEscaped(escapedBytes, input);
    FUZZ_CHECK(text == escapedBytes && compactText == escapedBytes);
    FUZZ_CHECK(json::escapedSize(input) == escapedBytes.size());
    return 0;
  }
  FUZZ_CHECK(text == escaped);
  std::string wantCompactText;
  json::appendEscaped(wantCompactText, compact);
  FUZZ_CHECK(compactText == wantCompactText);
  FUZZ_CHECK(json::isValid(compact));
  FUZZ_CHECK(json::isValid(indented));
  std::string recompacted;
  FUZZ_CHECK(json::appendCompact(recompacted, indented));
  FUZZ_CHECK(recompacted == compact);
  std::string compactTwice;
  FUZZ_CHECK(json::appendCompact(compactTwice, compact));
  FUZZ_CHECK(compactTwice == compact);
  std::string wantEscaped;
  json::appendEscaped(wantEscaped, indented);
  FUZZ_CHECK(escaped == wantEscaped);
  return 0;
}
