// Making gzip bodies for tests: whole, or streamed as a bomb that unpacks to far more.
#pragma once

#include "support/loopback_server.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaquist::test {

/// `text` as one gzip member.
std::string gzipped(std::string_view text);

/// Answers with `total` zero bytes gzip-compressed, made while they are sent, then closes:
/// about 1 MB on the wire for each GB unpacked. Stops when the client hangs up.
void sendGzipBomb(Connection &c, std::size_t total);

} // namespace lumaquist::test
