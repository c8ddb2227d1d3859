#include "core/dispatch.h"

#include "core/resources.h"
#include "core/stateless.h"
#include "tools/calls.h"
#include "tools/catalogue.h"
#include "views/views.h"

#include <array>
#include <chrono>
#include <string_view>

namespace lumaquist::core {

namespace {

/// What a method handler gives back: a result, a protocol error, or a tool call to send.
using Outcome = std::variant<rpcResult, rpcError, std::unique_ptr<tools::PreparedCall>>;

/// How a request is served: the protocol revision its front settled on, and what its client
/// is offered.
struct Served {
  std::string_view revision;
  bool stateless = false; ///< by the stateless revision's rules
  bool views = false;     ///< the host views (LUMAQUIST_VIEWS, and the client declared them)
};

/// A method's handler: the message and how it is served.
using Handler = Outcome (*)(const Context &, Message &message, const Served &served);

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

/// What this server can do for a client served as `served`.
capabilities capabilitiesFor(const Served &served) {
  capabilities caps{toolsCap{}, std::nullopt, std::nullopt};
  if (served.views) {
    caps.Resources = ResourcesCap{};
    caps.Extensions = ExtensionsCap{true};
  }
  return caps;
}

Outcome initialize(const Context &context, Message &, const Served &served) {
  // Standard input's one client: what it declares here holds for its later requests.
  if (context.handshake) context.handshake->views = served.views;
  return initializeResult{std::string(served.revision),
                          {std::string(kServerName), std::string(kServerVersion)},
                          capabilitiesFor(served)};
}

Outcome ping(const Context &, Message &, const Served &) {
  return emptyResult{};
}

Outcome toolsList(const Context &context, Message &, const Served &served) {
  return tools::toolsListResult{tools::allTools(context.tools, served.views)};
}

Outcome resourcesList(const Context &, Message &, const Served &) {
  return ResourcesListResult{};
}

Outcome resourcesRead(const Context &, Message &message, const Served &served) {
  const std::optional<std::string> &uri = message.params.resourceURI;
  if (!uri || uri->empty()) return rpcError{kInvalidParams, "Invalid params", {}};
  if (const views::View *view = views::viewAt(*uri)) return ReadResourceResult{view};
  // The stateless revision names the standard code for it; the handshake ones their own.
  return rpcError{served.stateless ? kInvalidParams : kResourceNotFound,
                  "Resource not found",
                  {notFoundData(*uri)}};
}

/// Malformed params are a protocol error; every failure after that is a result the assistant
/// reads, marked as an error. Either way nothing was sent, and the call ends here.
Outcome toolsCall(const Context &context, Message &message, const Served &served) {
  const auto started = std::chrono::steady_clock::now();
  const rpcRequest &request = message.request;
  if (!message.params.toolCall) {
    if (context.log) context.log->record(request.ID, "", "invalid", 0, since(started));
    if (context.metrics) context.metrics->callEnded("-", "invalid", 0, {});
    return rpcError{kInvalidParams, "Invalid params", {}};
  }
  const tools::toolCallParams &call = *message.params.toolCall;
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
  if (served.views || context.tools.structured)
    (*prepared)->structured =
        served.stateless ? tools::Structured::AnyValue : tools::Structured::Object;
  return std::move(*prepared);
}

Outcome serverDiscover(const Context &, Message &, const Served &served) {
  DiscoverResult result = discover();
  result.Capabilities = capabilitiesFor(served);
  return result;
}

struct Route {
  std::string_view method;
  Handler handler;        ///< nullptr: a notification, never answered
  bool viewsOnly = false; ///< an unknown method unless the client is offered the views
};

constexpr std::array kRoutes{
    Route{"initialize", initialize},
    Route{"ping", ping},
    Route{"notifications/initialized", nullptr},
    Route{"tools/list", toolsList},
    Route{"tools/call", toolsCall},
    Route{"resources/list", resourcesList, true},
    Route{"resources/read", resourcesRead, true},
};

/// The stateless revision has no handshake, no ping and no log level: those are unknown
/// methods there.
constexpr std::array kStatelessRoutes{
    Route{"server/discover", serverDiscover},
    Route{"tools/list", toolsList},
    Route{"tools/call", toolsCall},
    Route{"resources/list", resourcesList, true},
    Route{"resources/read", resourcesRead, true},
};

rpcResponse errorAnswer(rpcRequest &request, rpcError error) {
  return {std::string(kJSONRPCVersion), std::move(request.ID), std::nullopt, std::move(error),
          std::nullopt};
}

template <std::size_t N>
Step route(const std::array<Route, N> &routes, const Context &context, Message &message,
           const Served &served) {
  rpcRequest &request = message.request;
  for (const Route &route : routes) {
    if (route.method != request.Method || (route.viewsOnly && !served.views)) continue;
    if (!route.handler) return rpcResponse{};
    Outcome outcome = route.handler(context, message, served);
    if (auto *call = std::get_if<std::unique_ptr<tools::PreparedCall>>(&outcome))
      return PendingCall{std::move(request.ID), std::move(*call), std::nullopt};
    if (auto *error = std::get_if<rpcError>(&outcome))
      return errorAnswer(request, std::move(*error));
    // Made where it is returned, member by member: braces around the whole response would
    // clear all of it first, and a response made apart would be moved into the step.
    Step step(std::in_place_type<rpcResponse>);
    auto &response = std::get<rpcResponse>(step);
    response.JSONRPC = kJSONRPCVersion;
    response.ID = std::move(request.ID);
    response.Result = std::move(std::get<rpcResult>(outcome));
    return step;
  }
  if (!request.ID) return rpcResponse{}; // an unknown notification stays unanswered
  return errorAnswer(request, rpcError{kMethodNotFound, "Method not found: " + request.Method, {}});
}

} // namespace

bool answersStateless(const Context &context, const Message &message) {
  return context.stateless && namesStatelessVersion(message.params.meta);
}

Step beginRequest(const Context &context, Message &message, std::string_view revision,
                  bool stateless, bool viewsDeclared) {
  if (!stateless) {
    // Initialize declares for itself; every later request as its handshake did.
    const bool declared =
        message.request.Method == "initialize" ? message.params.declaresViews : viewsDeclared;
    return route(kRoutes, context, message,
                 Served{revision, false, context.tools.views && declared});
  }
  if (std::optional<rpcError> refused = checkRequestMeta(message.params.meta)) {
    if (!message.request.ID) return rpcResponse{};
    return errorAnswer(message.request, std::move(*refused));
  }
  Step step =
      route(kStatelessRoutes, context, message,
            Served{kStatelessVersion, true, context.tools.views && message.params.meta.views});
  if (auto *call = std::get_if<PendingCall>(&step))
    call->envelope = envelopeFor("tools/call");
  else if (auto &answer = std::get<rpcResponse>(step); answer.Result)
    answer.Envelope = envelopeFor(message.request.Method);
  return step;
}

rpcResponse finishCall(const Context &context, PendingCall &call, Expected<Buffer> answer) {
  tools::PreparedCall &prepared = *call.prepared;
  rpcResponse response;
  response.JSONRPC = kJSONRPCVersion;
  response.Result = tools::finishToolCall(prepared, std::move(answer));
  response.Envelope = std::move(call.envelope);
  if (context.log || context.metrics) {
    const std::string outcome = tools::outcomeOf(prepared);
    if (context.log)
      context.log->record(call.id, prepared.tool, outcome, prepared.stats.bytesReceived,
                          since(prepared.started), prepared.origin);
    if (context.metrics)
      context.metrics->callEnded(prepared.tool, outcome, prepared.stats.bytesReceived,
                                 std::chrono::steady_clock::now() - prepared.started);
  }
  response.ID = std::move(call.id);
  return response;
}

void recordCancelled(const Context &context, const PendingCall &call) {
  const tools::PreparedCall &prepared = *call.prepared;
  if (context.log)
    context.log->record(call.id, prepared.tool, "cancelled", 0, since(prepared.started),
                        prepared.origin);
  if (context.metrics)
    context.metrics->callEnded(prepared.tool, "cancelled", 0,
                               std::chrono::steady_clock::now() - prepared.started);
}

} // namespace lumaquist::core
