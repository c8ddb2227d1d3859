// Request and answer lines that several binary tests send and expect.
#pragma once

#include "json/reader.h"

#include <string>
#include <utility>

namespace lumaquist::test {

/// A ping request, without a line feed.
inline std::string pingText(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

/// A ping request line with its line feed.
inline std::string ping(int id) {
  return pingText(id) + "\n";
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

/// The answer to a line that does not decode, without its line feed.
inline const std::string kParseError =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";

/// The text of a tools/call answer line and whether it is marked as an error.
inline std::pair<std::string, bool> textOf(std::string_view line) {
  const Expected<json::Value> v = json::parse(line);
  if (!v) return {"<not JSON: " + std::string(line.substr(0, 200)) + ">", false};
  const auto &result = v->asObject().at("result").asObject();
  return {result.at("content").asArray().at(0).asObject().at("text").asString(),
          result.count("isError") > 0};
}

} // namespace lumaquist::test
