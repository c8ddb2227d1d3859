#include "core/dispatch.h"

#include "core/stateless.h"
#include "tools/calls.h"
#include "tools/catalogue.h"

#include <array>
#include <chrono>
#include <string_view>

namespace lumaquist::core {

namespace {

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
    return rpcError{kInvalidParams, "Invalid params", {}};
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

Outcome serverDiscover(const Context &, const rpcRequest &, std::string_view) {
  return discover();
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

/// The stateless revision has no handshake, no ping and no log level: those are unknown
/// methods there.
constexpr std::array kStatelessRoutes{
    Route{"server/discover", serverDiscover},
    Route{"tools/list", toolsList},
    Route{"tools/call", toolsCall},
};

void answerWith(rpcRequest &request, rpcResponse &answer, rpcError error) {
  answer.JSONRPC = kJSONRPCVersion;
  answer.ID = std::move(request.ID);
  answer.Error = std::move(error);
}

template <std::size_t N>
std::unique_ptr<tools::PreparedCall> route(const std::array<Route, N> &routes,
                                           const Context &context, rpcRequest &request,
                                           rpcResponse &answer, std::string_view revision) {
  for (const Route &route : routes) {
    if (route.method != request.Method) continue;
    if (!route.handler) return nullptr;
    Outcome outcome = route.handler(context, request, revision);
    if (auto *call = std::get_if<std::unique_ptr<tools::PreparedCall>>(&outcome))
      return std::move(*call);
    if (auto *error = std::get_if<rpcError>(&outcome)) {
      answerWith(request, answer, std::move(*error));
      return nullptr;
    }
    answer.JSONRPC = kJSONRPCVersion;
    answer.ID = std::move(request.ID);
    answer.Result = std::move(std::get<rpcResult>(outcome));
    return nullptr;
  }
  if (!request.ID) return nullptr; // an unknown notification stays unanswered
  answerWith(request, answer, rpcError{kMethodNotFound, "Method not found: " + request.Method, {}});
  return nullptr;
}

} // namespace

std::optional<RequestMeta> statelessMetaOf(const Context &context, const rpcRequest &request) {
  if (!context.stateless) return std::nullopt;
  RequestMeta meta = readRequestMeta(request.Params);
  if (!namesStatelessVersion(meta)) return std::nullopt;
  return meta;
}

std::unique_ptr<tools::PreparedCall> beginRequest(const Context &context, rpcRequest &request,
                                                  rpcResponse &answer, std::string_view revision,
                                                  const RequestMeta *stateless) {
  if (!stateless) return route(kRoutes, context, request, answer, revision);
  if (std::optional<rpcError> refused = checkRequestMeta(*stateless)) {
    if (request.ID) answerWith(request, answer, std::move(*refused));
    return nullptr;
  }
  std::unique_ptr<tools::PreparedCall> call =
      route(kStatelessRoutes, context, request, answer, kStatelessVersion);
  if (answer.Result) answer.Envelope = envelopeFor(request.Method);
  return call;
}

rpcResponse finishCall(const Context &context, std::optional<json::Value> id,
                       tools::PreparedCall &call, Expected<Buffer> answer, Era era) {
  rpcResponse response;
  response.JSONRPC = kJSONRPCVersion;
  response.Result = tools::finishToolCall(call, std::move(answer));
  if (era == Era::Stateless) response.Envelope = envelopeFor("tools/call");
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
  const std::optional<RequestMeta> stateless = statelessMetaOf(context, request);
  if (std::unique_ptr<tools::PreparedCall> call = beginRequest(
          context, request, response, kStdioProtocolVersion, stateless ? &*stateless : nullptr)) {
    if (beforeSending) beforeSending();
    response = finishCall(context, std::move(request.ID), *call, context.client.send(call->request),
                          stateless ? Era::Stateless : Era::Handshake);
  }
  return response;
}

} // namespace lumaquist::core
