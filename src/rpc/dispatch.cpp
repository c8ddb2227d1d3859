#include "rpc/dispatch.h"

#include "tools/calls.h"
#include "tools/catalogue.h"

#include <array>
#include <string_view>

namespace lumaquist::rpc {

namespace {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "lumaquist";
inline constexpr std::string_view kServerVersion = "1.0.0";

/// What a method handler gives back: a result, a protocol error, or a tool call to send.
using Outcome = std::variant<rpcResult, rpcError, std::unique_ptr<tools::PreparedCall>>;

using Handler = Outcome (*)(const service::APIClient &, const json::RawJSON &params);

Outcome initialize(const service::APIClient &, const json::RawJSON &) {
  return initializeResult{std::string(kProtocolVersion),
                          {std::string(kServerName), std::string(kServerVersion)},
                          {toolsCap{}}};
}

Outcome ping(const service::APIClient &, const json::RawJSON &) {
  return emptyResult{};
}

Outcome toolsList(const service::APIClient &, const json::RawJSON &) {
  return tools::toolsListResult{tools::allTools()};
}

/// Malformed params are a protocol error; every failure after that is a result the assistant
/// reads, marked as an error.
Outcome toolsCall(const service::APIClient &client, const json::RawJSON &params) {
  tools::toolCallParams call;
  if (json::decode(params.text, call)) return rpcError{kInvalidParams, "Invalid params"};
  Expected<std::unique_ptr<tools::PreparedCall>> prepared =
      tools::prepareToolCall(client, call.Name, call.Arguments);
  if (!prepared) return tools::errorResult(prepared.error().message());
  return std::move(*prepared);
}

struct Route {
  std::string_view method;
  Handler handler; ///< nullptr: a notification, never answered
};

constexpr std::array kRoutes{
    Route{"initialize", initialize},
    Route{"ping", ping},
    Route{"notifications/initialized", nullptr},
    Route{"tools/list", toolsList},
    Route{"tools/call", toolsCall},
};

} // namespace

namespace {

/// Answers `request` in `response` (left empty for no answer), or returns the tool call that
/// must first send its request (then the request's id is still in `request`).
std::unique_ptr<tools::PreparedCall> begin(const service::APIClient &client, rpcRequest &request,
                                           rpcResponse &response) {
  for (const Route &route : kRoutes) {
    if (route.method != request.Method) continue;
    if (!route.handler) return nullptr;
    Outcome outcome = route.handler(client, request.Params);
    if (auto *call = std::get_if<std::unique_ptr<tools::PreparedCall>>(&outcome))
      return std::move(*call);
    response.JSONRPC = kJSONRPCVersion;
    response.ID = std::move(request.ID);
    if (auto *result = std::get_if<rpcResult>(&outcome))
      response.Result = std::move(*result);
    else
      response.Error = std::move(std::get<rpcError>(outcome));
    return nullptr;
  }
  if (!request.ID) return nullptr; // an unknown notification stays unanswered
  response.JSONRPC = kJSONRPCVersion;
  response.ID = std::move(request.ID);
  response.Error = rpcError{kMethodNotFound, "Method not found: " + request.Method};
  return nullptr;
}

} // namespace

Begun beginRequest(const service::APIClient &client, rpcRequest request) {
  rpcResponse response;
  if (std::unique_ptr<tools::PreparedCall> call = begin(client, request, response))
    return PendingCall{std::move(request.ID), std::move(call)};
  return response;
}

rpcResponse finishCall(PendingCall &pending, Expected<Buffer> answer) {
  rpcResponse response;
  response.JSONRPC = kJSONRPCVersion;
  response.ID = std::move(pending.ID);
  response.Result = tools::finishToolCall(*pending.call, std::move(answer));
  return response;
}

rpcResponse handleRequest(const service::APIClient &client, rpcRequest request) {
  rpcResponse response;
  if (std::unique_ptr<tools::PreparedCall> call = begin(client, request, response)) {
    response.JSONRPC = kJSONRPCVersion;
    response.ID = std::move(request.ID);
    response.Result = tools::finishToolCall(*call, client.send(call->request));
  }
  return response;
}

} // namespace lumaquist::rpc
