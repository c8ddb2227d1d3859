// One request written as raw bytes on a connection of its own to 127.0.0.1, for what an HTTP
// client library would not send (a head cut short, a body announced and never sent, bytes a
// header may not hold), and the raw bytes that came back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lumaquist::test {

/// Sends `text` on a new connection to 127.0.0.1:`port` and reads until the server closes it or
/// `limit` passes: what came back; "" when the connection or the send failed.
std::string exchangeRaw(int port, std::string_view text,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace lumaquist::test
