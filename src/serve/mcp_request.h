// The MCP side of one HTTP request in remote mode, apart from the HTTP server: what its
// headers alone decide (who may call, Origin, Host, revision, media types, size), and how its
// body's messages are answered. The front feeds it what libmicrohttpd parsed; the fuzz target
// feeds it bytes.
#pragma once

#include "rpc/dispatch.h"
#include "rpc/settings.h"
#include "serve/tokens.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::serve {

/// The largest request body taken; past it the answer is 413 and reading stops.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{4} << 20;

/// A request header's value by its name (any case); none when the request has no such header.
using HeaderLookup = std::function<std::optional<std::string_view>(const char *name)>;

/// What the checks of a request need besides the request.
struct Gate {
  const rpc::RemoteSettings &remote;
  const TokenSet &tokens; ///< read when remote.auth is Tokens
  bool draining = false;  ///< the drain began: /healthz answers 503
};

/// One request as far as MCP is concerned.
struct MCPRequest {
  std::string method, path;
  std::string serviceKey;             ///< the client's own key (service-key mode); never logged
  std::optional<std::string> version; ///< its MCP-Protocol-Version header
  std::string body;
  bool batch = false;
  std::vector<std::string> replies; ///< one per message of the body, "" for no answer
  unsigned status = 0;              ///< the HTTP status of the answer, once known
  std::string reply;                ///< the answer's body, once known
  std::string rpcMethod, tool;      ///< the first message's, for the access line
};

/// What the headers alone decide: `request.status` and `request.reply` are a refusal, and true
/// is returned; or false, and the body is to be read. Nothing reaches a tool before the check
/// of who may call. Also answers /healthz.
bool refusedByHead(MCPRequest &request, const HeaderLookup &header, const Gate &gate);

/// A tool call of the body, to be sent; its answer goes to `replies[slot]`.
struct QueuedCall {
  std::size_t slot;
  std::optional<json::Value> id;
  std::unique_ptr<tools::PreparedCall> prepared;
};

/// Decodes the body and answers every message that needs no service request, returning the
/// calls that do (with the client's own key, in service-key mode). With no call to wait for,
/// the answer is set (composeReply() included).
std::vector<QueuedCall> answerBody(const rpc::Context &context, MCPRequest &request);

/// Once every call of the request is answered: the 200 answer of its replies, one or (for a
/// batch) an array of them.
void composeReply(MCPRequest &request);

/// A response as the body of an HTTP answer: its line without the line feed.
std::string bodyOf(const rpc::rpcResponse &response);

/// The body of a refusal: a JSON-RPC error without an id.
std::string errorBody(std::string message);

} // namespace lumaquist::serve
