// The JSON-RPC 2.0 wire records: request, response and error object.
#pragma once

#include "base/error.h"
#include "tools/calls.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lumaquist::rpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

/// One input line, decoded. Dropped once the line is answered.
struct rpcRequest {
  std::string JSONRPC;           ///< "jsonrpc": must be a string or null; its value is ignored
  std::optional<json::Value> ID; ///< "id": none when absent or null
  std::string Method;            ///< "method": a string or null; empty when absent
  json::RawJSON Params;          ///< "params": any value, kept undecoded; empty when absent
};
Error fromJSON(json::Reader &in, rpcRequest &out);

/// A protocol failure.
struct rpcError {
  std::int64_t Code = 0; ///< "code"
  std::string Message;   ///< "message"
};
void toJSON(json::Writer &out, const rpcError &error);

/// A result as a response carries it: compact JSON text already encoded, or a tool's text
/// result whose (possibly very large) text is laid out while the response is written.
using rpcResult = std::variant<std::string, tools::TextResult>;

/// One answer. Members are written in this order; absent ones are left out.
struct rpcResponse {
  std::string JSONRPC;             ///< "jsonrpc": "2.0" in every answer; empty for no answer
  std::optional<json::Value> ID;   ///< "id": the request's id, when it had one
  std::optional<rpcResult> Result; ///< "result"
  std::optional<rpcError> Error;   ///< "error"
};

/// "tools" capability: a record without members, written as {}.
struct toolsCap {};

/// What the server can do.
struct capabilities {
  std::optional<toolsCap> Tools; ///< "tools": left out when absent; this server always sets it
};

/// Who the server is.
struct serverInfo {
  std::string Name;    ///< "name"
  std::string Version; ///< "version"
};

/// The result of "initialize".
struct initializeResult {
  std::string ProtocolVersion; ///< "protocolVersion"
  serverInfo ServerInfo;       ///< "serverInfo"
  capabilities Capabilities;   ///< "capabilities"
};
void toJSON(json::Writer &out, const initializeResult &result);

/// Writes everything of `response` that comes before its result, and what comes after it, so
/// that a large result is sent from where it lies without being copied into the line.
void encodeAround(const rpcResponse &response, std::string &head, std::string &tail);

} // namespace lumaquist::rpc
