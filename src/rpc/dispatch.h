// Method dispatch: what to answer to one decoded request.
#pragma once

#include "rpc/messages.h"
#include "service/api_client.h"
#include "tools/calls.h"

#include <memory>
#include <optional>
#include <variant>

namespace lumaquist::rpc {

/// What every request is answered from: the one service client and what the settings chose
/// about the tools. Both live as long as the loop.
struct Context {
  const service::APIClient &client;
  const tools::ToolOptions &tools;
};

/// A tools/call whose checks passed: it is answered once its one service request has ended.
struct PendingCall {
  std::optional<json::Value> ID;
  std::unique_ptr<tools::PreparedCall> call;
};

/// What a request comes to at once: its answer (the empty response for no answer), or a tool
/// call that must first send its request.
using Begun = std::variant<rpcResponse, PendingCall>;

/// Starts on one request, taking it over (its id moves into the answer or the pending call).
/// Sends nothing and writes nothing.
Begun beginRequest(const Context &context, rpcRequest request);

/// The answer to a pending call whose request ended with `answer` (the service's body or the
/// service client's error).
rpcResponse finishCall(PendingCall &pending, Expected<Buffer> answer);

/// Answers one request, sending a tool call's request at once. A response with an empty
/// JSONRPC and neither result nor error means no answer. Writes nothing itself.
rpcResponse handleRequest(const Context &context, rpcRequest request);

} // namespace lumaquist::rpc
