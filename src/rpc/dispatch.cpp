#include "rpc/dispatch.h"

#include "tools/calls.h"
#include "tools/catalogue.h"

#include <array>
#include <new>
#include <string_view>

namespace lumaquist::rpc {

namespace {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "lumaquist";
inline constexpr std::string_view kServerVersion = "1.0.0";

/// What a method handler gives back: a result (encoded JSON text) or a protocol error.
struct Outcome {
  std::optional<rpcResult> result;
  std::optional<rpcError> error;
};

using Handler = Outcome (*)(const service::APIClient &, const json::RawJSON &params);

Outcome initialize(const service::APIClient &, const json::RawJSON &) {
  const initializeResult answer{std::string(kProtocolVersion),
                                {std::string(kServerName), std::string(kServerVersion)},
                                {toolsCap{}}};
  std::string result;
  json::Writer out(result);
  toJSON(out, answer);
  return {std::move(result), std::nullopt};
}

Outcome ping(const service::APIClient &, const json::RawJSON &) {
  return {std::string("{}"), std::nullopt};
}

Outcome toolsList(const service::APIClient &, const json::RawJSON &) {
  std::string result;
  json::Writer out(result);
  toJSON(out, tools::toolsListResult{tools::allTools()});
  return {std::move(result), std::nullopt};
}

/// Malformed params are a protocol error; every failure after that is a result the assistant
/// reads, marked as an error.
Outcome toolsCall(const service::APIClient &client, const json::RawJSON &params) {
  tools::toolCallParams call;
  if (json::decode(params.text, call))
    return {std::nullopt, rpcError{kInvalidParams, "Invalid params"}};
  // Memory for one answer can run out (a service may send anything up to the limits): that
  // fails the call, not the process.
  try {
    Expected<Buffer> body = tools::handleToolCall(client, call.Name, call.Arguments);
    if (!body) return {tools::errorResult(body.error().message()), std::nullopt};
    Expected<tools::TextResult> result = tools::successResult(std::move(*body));
    if (!result) return {tools::errorResult(result.error().message()), std::nullopt};
    return {std::move(*result), std::nullopt};
  } catch (const std::bad_alloc &) {
    return {tools::errorResult("read response: out of memory shaping the answer"), std::nullopt};
  }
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

rpcResponse handleRequest(const service::APIClient &client, rpcRequest request) {
  rpcResponse response;
  for (const Route &route : kRoutes) {
    if (route.method != request.Method) continue;
    if (!route.handler) return response;
    Outcome outcome = route.handler(client, request.Params);
    response.JSONRPC = "2.0";
    response.ID = std::move(request.ID);
    response.Result = std::move(outcome.result);
    response.Error = std::move(outcome.error);
    return response;
  }
  if (!request.ID) return response; // an unknown notification stays unanswered
  response.JSONRPC = "2.0";
  response.ID = std::move(request.ID);
  response.Error = rpcError{kMethodNotFound, "Method not found: " + request.Method};
  return response;
}

} // namespace lumaquist::rpc
