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

/// What a method handler gives back: a result or a protocol error.
using Outcome = std::variant<rpcResult, rpcError>;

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
  // Memory for one answer can run out (a service may send anything up to the limits): that
  // fails the call, not the process.
  try {
    // The answer is measured while it arrives, so its size is known soon after its last byte.
    tools::AnswerMeasure measure;
    Expected<Buffer> body = tools::handleToolCall(client, call.Name, call.Arguments, &measure);
    if (!body) return tools::errorResult(body.error().message());
    Expected<tools::toolCallResult> result = tools::successResult(std::move(*body), &measure);
    if (!result) return tools::errorResult(result.error().message());
    return std::move(*result);
  } catch (const std::bad_alloc &) {
    return tools::errorResult("read response: out of memory shaping the answer");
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
    if (auto *result = std::get_if<rpcResult>(&outcome))
      response.Result = std::move(*result);
    else
      response.Error = std::move(std::get<rpcError>(outcome));
    return response;
  }
  if (!request.ID) return response; // an unknown notification stays unanswered
  response.JSONRPC = "2.0";
  response.ID = std::move(request.ID);
  response.Error = rpcError{kMethodNotFound, "Method not found: " + request.Method};
  return response;
}

} // namespace lumaquist::rpc
