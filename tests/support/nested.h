// Deeply nested JSON, for the depth limit and for answers that indent to far more than their size.
#pragma once

#include <cstddef>
#include <string>

namespace lumaquist::test {

/// `depth` arrays, each inside the one before: "[[[...]]]".
inline std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace lumaquist::test
