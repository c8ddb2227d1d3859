// Writing through the smallest output buffer, so that a text crosses every piece boundary as a
// long answer line does.
#pragma once

#include "json/output.h"

#include <string>

namespace lumaquist::test {

/// What `write(out)` writes to a ChunkOut of the smallest buffer, collected.
template <class Write> std::string writtenInSmallPieces(Write write) {
  std::string text;
  char buffer[json::kMinChunk];
  json::ChunkOut out(buffer, sizeof buffer, json::ChunkOut::appendToString, &text);
  write(out);
  out.flush();
  return text;
}

} // namespace lumaquist::test
