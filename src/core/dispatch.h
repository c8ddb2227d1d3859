// Method dispatch: what to answer to one decoded request.
#pragma once

#include "core/call_log.h"
#include "core/messages.h"
#include "core/metrics.h"
#include "core/stateless.h"
#include "service/api_client.h"
#include "tools/calls.h"

#include <functional>
#include <memory>
#include <optional>

namespace lumaquist::core {

/// What every request is answered from: the one service client, what the settings chose about
/// the tools, and the call log when LUMAQUIST_LOG asks for one. All live as long as the loop.
struct Context {
  const service::APIClient &client;
  const tools::ToolOptions &tools;
  CallLog *log = nullptr;
  /// Remote mode's metrics; none over standard input.
  Metrics *metrics = nullptr;
  /// Requests that name the stateless revision in their _meta are answered by its rules
  /// (always in remote mode; over standard input when LUMAQUIST_PROTOCOL asks for it).
  bool stateless = false;
};

/// The protocol revision initialize answers with over standard input, whatever the client asks.
inline constexpr std::string_view kStdioProtocolVersion = "2024-11-05";

/// What `request`'s _meta says when it is answered by the stateless revision's rules: the
/// context serves them and the _meta names a version other than the handshake revisions.
/// None for the handshake rules (read without decoding anything when the context serves only
/// those).
std::optional<RequestMeta> statelessMetaOf(const Context &context, const rpcRequest &request);

/// Starts on one request without sending anything: answers it in `answer` (left empty for no
/// answer) and returns nothing, or returns the tool call that must first send its request (the
/// request's id is then still in `request`). `revision` is the protocol revision the front
/// settled on for it, which initialize answers with. With `stateless` (the request's _meta) the
/// stateless revision's rules apply: the _meta is checked first, only server/discover,
/// tools/list and tools/call are known, and a result carries the stateless envelope. Writes
/// nothing.
std::unique_ptr<tools::PreparedCall> beginRequest(const Context &context, rpcRequest &request,
                                                  rpcResponse &answer,
                                                  std::string_view revision = kStdioProtocolVersion,
                                                  const RequestMeta *stateless = nullptr);

/// The answer, under `id`, to a tool call whose request ended with `answer` (the service's body
/// or the service client's error), in the shape of `era`; the call log, if any, records how it
/// ended.
rpcResponse finishCall(const Context &context, std::optional<json::Value> id,
                       tools::PreparedCall &call, Expected<Buffer> answer,
                       Era era = Era::Handshake);

/// Records in the call log, if any, that the call under `id` was cancelled before its answer.
void recordCancelled(const Context &context, const std::optional<json::Value> &id,
                     const tools::PreparedCall &call);

/// Answers one request, sending a tool call's request at once, after `beforeSending` (if any)
/// has run. A response with an empty JSONRPC and neither result nor error means no answer.
/// Writes nothing itself.
rpcResponse handleRequest(const Context &context, rpcRequest request,
                          const std::function<void()> &beforeSending = {});

} // namespace lumaquist::core
