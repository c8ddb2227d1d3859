// Request and answer lines that several binary tests send and expect.
#pragma once

#include <string>

namespace lumaquist::test {

/// A ping request line with its line feed.
inline std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}

/// The answer to ping(id), without its line feed.
inline std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

/// A tools/call request line with its line feed; `arguments` is JSON text.
inline std::string call(int id, const std::string &tool, const std::string &arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

} // namespace lumaquist::test
