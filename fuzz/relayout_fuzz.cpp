// The re-layout of service bodies: valid input gives valid output, the compacted output equals
// the compacted input, the escaped variant equals escaping the indented text, and invalid input
// is refused by all three layouts alike, leaving the output untouched.
#include "check.h"
#include "json/relayout.h"
#include "json/writer.h"

#include <cstdint>

using namespace lumaquist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const bool valid = json::isValid(input);
  std::string compact, indented, escaped;
  FUZZ_CHECK(json::appendCompact(compact, input) == valid);
  FUZZ_CHECK(json::appendIndented(indented, input) == valid);
  FUZZ_CHECK(json::appendIndentedEscaped(escaped, input) == valid);
  if (!valid) {
    FUZZ_CHECK(compact.empty() && indented.empty() && escaped.empty());
    return 0;
  }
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
