// Making gzip bodies for tests.
#pragma once

#include <string>
#include <string_view>

namespace lumaquist::test {

/// `text` as one gzip member.
std::string gzipped(std::string_view text);

} // namespace lumaquist::test
