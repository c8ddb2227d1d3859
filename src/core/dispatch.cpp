#include "core/dispatch.h"

#include "base/version.h"
#include "tools/calls.h"
#include "tools/catalogue.h"

#include <array>
#include <chrono>
#include <string_view>

namespace lumaquist::core {

namespace {

inline constexpr std::string_view kServerName = "lumaquist";
inline constexpr std::string_view kServerVersion = kProjectVersion;

/// What a method handler gives back: a result, a protocol error, or a tool call to send.
using Outcome = std::variant<rpcResult, rpcError, std::unique_ptr<tools::PreparedCall>>;

/// A method's handler: the request and the protocol revision its front settled on.
using Handler = Outcome (*)(const Context &, const rpcRequest &request, std::string_view revision);

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

Outcome initialize(const Context &, const rpcRequest &, std::string_view revision) {
  return initializeResult{
      std::string(revision), {std::string(kServerName), std::string(kServerVersion)}, {toolsCap{}}};
}

Outcome ping(const Context &, const rpcRequest &, std::string_view) {
  return emptyResult{};
}

Outcome toolsList(const Context &context, const rpcRequest &, std::string_view) {
  return tools::toolsListResult{tools::allTools(context.tools)};
}

/// Malformed params are a protocol error; every failure after that is a result the assistant
/// reads, marked as an error. Either way nothing was sent, and the call ends here.
Outcome toolsCall(const Context &context, const rpcRequest &request, std::string_view) {
  const auto started = std::chrono::steady_clock::now();
  tools::toolCallParams call;
  if (json::decode(request.Params.text, call).failed()) {
    if (context.log) context.log->record(request.ID, "", "invalid", 0, since(started));
    if (context.metrics) context.metrics->callEnded("-", "invalid", 0, {});
    return rpcError{kInvalidParams, "Invalid params"};
  }
  Expected<std::unique_ptr<tools::PreparedCall>> prepared =
      tools::prepareToolCall(context.client, context.tools, call.Name, call.Arguments);
  if (!prepared) {
    if (context.log) context.log->record(request.ID, call.Name, "invalid", 0, since(started));
    // A label holds only a catalogue's name: a client's made-up names would grow the series.
    if (context.metrics)
      context.metrics->callEnded(tools::toolIndex(call.Name) ? call.Name : "-", "invalid", 0,
                                 std::chrono::steady_clock::now() - started);
    return tools::errorResult(prepared.error().message(), context.tools.maxAnswerBytes);
  }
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

std::unique_ptr<tools::PreparedCall> beginRequest(const Context &context, rpcRequest &request,
                                                  rpcResponse &answer, std::string_view revision) {
  for (const Route &route : kRoutes) {
    if (route.method != request.Method) continue;
    if (!route.handler) return nullptr;
    Outcome outcome = route.handler(context, request, revision);
    if (auto *call = std::get_if<std::unique_ptr<tools::PreparedCall>>(&outcome))
      return std::move(*call);
    answer.JSONRPC = kJSONRPCVersion;
    answer.ID = std::move(request.ID);
    if (auto *result = std::get_if<rpcResult>(&outcome))
      answer.Result = std::move(*result);
    else
      answer.Error = std::move(std::get<rpcError>(outcome));
    return nullptr;
  }
  if (!request.ID) return nullptr; // an unknown notification stays unanswered
  answer.JSONRPC = kJSONRPCVersion;
  answer.ID = std::move(request.ID);
  answer.Error = rpcError{kMethodNotFound, "Method not found: " + request.Method};
  return nullptr;
}

rpcResponse finishCall(const Context &context, std::optional<json::Value> id,
                       tools::PreparedCall &call, Expected<Buffer> answer) {
  rpcResponse response;
  response.JSONRPC = kJSONRPCVersion;
  response.Result = tools::finishToolCall(call, std::move(answer));
  if (context.log || context.metrics) {
    const std::string outcome = tools::outcomeOf(call);
    if (context.log)
      context.log->record(id, call.tool, outcome, call.stats.bytesReceived, since(call.started),
                          call.origin);
    if (context.metrics)
      context.metrics->callEnded(call.tool, outcome, call.stats.bytesReceived,
                                 std::chrono::steady_clock::now() - call.started);
  }
  response.ID = std::move(id);
  return response;
}

void recordCancelled(const Context &context, const std::optional<json::Value> &id,
                     const tools::PreparedCall &call) {
  if (context.log)
    context.log->record(id, call.tool, "cancelled", 0, since(call.started), call.origin);
  if (context.metrics)
    context.metrics->callEnded(call.tool, "cancelled", 0,
                               std::chrono::steady_clock::now() - call.started);
}

rpcResponse handleRequest(const Context &context, rpcRequest request,
                          const std::function<void()> &beforeSending) {
  rpcResponse response;
  if (std::unique_ptr<tools::PreparedCall> call = beginRequest(context, request, response)) {
    if (beforeSending) beforeSending();
    response =
        finishCall(context, std::move(request.ID), *call, context.client.send(call->request));
  }
  return response;
}

} // namespace lumaquist::core
