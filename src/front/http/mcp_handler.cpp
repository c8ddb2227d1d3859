#include "front/http/mcp_handler.h"

#include "base/base64.h"
#include "base/text.h"
#include "core/classify.h"
#include "core/messages.h"
#include "core/session.h"
#include "core/stateless.h"
#include "front/http/session_id.h"
#include "service/url.h"
#include "tools/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace lumaquist::http {

namespace {

/// The revision whose clients may send a JSON array of messages (a batch).
constexpr std::string_view kBatchVersion = "2025-03-26";
/// JSON-RPC's code for an answer the server cannot give (past the answer limit).
constexpr std::int64_t kInternalError = -32603;

/// Decides the request's answer whole.
void decide(MCPBody &request, Reply reply) {
  request.reply = std::move(reply);
}

/// True for a revision initialize may answer with: one of the handshake revisions.
bool isKnownVersion(std::string_view version) {
  return std::find(core::kHandshakeVersions.begin(), core::kHandshakeVersions.end(), version) !=
         core::kHandshakeVersions.end();
}

/// True for a version a request's header may name: a handshake revision or the stateless one.
bool isSpokenVersion(std::string_view version) {
  return isKnownVersion(version) || version == core::kStatelessVersion;
}

/// The media type of a header value, without its parameters, in lower case.
std::string mediaType(std::string_view value) {
  return lowerASCII(trimHTTPWhitespace(value.substr(0, value.find(';'))));
}

/// The weight of a media range's parameters: its q (0 to 1), or 1 without one.
double weightOf(std::string_view parameters) {
  double weight = 1;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trimHTTPWhitespace(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || lowerASCII(parameter[0]) != 'q' || parameter[1] != '=') continue;
    const std::string_view number = parameter.substr(2);
    double q = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    weight = ec == std::errc() && end == number.data() + number.size() && q >= 0 && q <= 1 ? q : 0;
  }
  return weight;
}

/// True when an Accept list takes a JSON answer: the most specific range that covers
/// application/json (the type itself, then application/*, then */*) has a weight above 0.
bool acceptsJSON(std::string_view accept) {
  int bestSpecificity = -1;
  double weight = 0;
  forEachListEntry(accept, [&](std::string_view range) {
    const std::size_t semicolon = range.find(';');
    const std::string type = mediaType(range);
    const int specificity = type == "application/json" ? 2
                            : type == "application/*"  ? 1
                            : type == "*/*"            ? 0
                                                       : -1;
    if (specificity > bestSpecificity) {
      bestSpecificity = specificity;
      weight = semicolon == std::string_view::npos ? 1 : weightOf(range.substr(semicolon + 1));
    }
    return true;
  });
  return bestSpecificity >= 0 && weight > 0;
}

/// The host of a Host header value or of an origin's authority: without a port.
std::string_view hostOf(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

/// True when `host` is one of `listed` (LUMAQUIST_HTTP_HOSTS), compared without regard to case.
bool isListedHost(const std::vector<std::string> &listed, std::string_view host) {
  return std::any_of(listed.begin(), listed.end(), [host](const std::string &name) {
    return equalsIgnoringASCIICase(name, host);
  });
}

/// The traceparent in a message's params._meta, when there is a well-formed one.
std::string traceparentOf(const core::Message &message) {
  const std::string &trace = message.params.traceparent;
  return isTraceparent(trace) ? trace : std::string();
}

/// Readies a tool call of the request: who called and which request go into its call line and
/// to the service, so that its logs join ours; in service-key mode, the client's own key.
void prepareCall(MCPBody &request, const core::Message &message, tools::PreparedCall &call) {
  if (request.tool.empty()) request.tool = call.tool;
  std::string trace = traceparentOf(message);
  if (trace.empty()) trace = request.head.traceparent;
  if (!request.head.requestId.empty())
    call.request.headers.push_back({"X-Request-Id", request.head.requestId});
  if (!trace.empty()) call.request.headers.push_back({"traceparent", trace});
  call.origin = {request.caller.name, request.head.requestId, std::move(trace)};
  if (request.policy) call.origin.rule = request.rule ? request.rule->name : "-";
  // The client's own key (service-key mode), else its rule's (a policy's key_file).
  const std::string &key = !request.caller.serviceKey.empty() ? request.caller.serviceKey
                           : request.rule                     ? request.rule->key
                                                              : request.caller.serviceKey;
  if (!key.empty())
    for (service::HTTPHeader &h : call.request.originHeaders)
      if (h.name == "X-API-Key") h.value = key;
}

/// Under OAuth with a policy, a call to a tool the caller's rule holds back that a scope the
/// token lacks would give: that scope (of the first rule that would then match); else empty.
std::string_view scopeToAsk(const core::Context &context, const MCPBody &request,
                            const core::Message &message) {
  const std::optional<tools::toolCallParams> &call = message.params.toolCall;
  if (!request.policy || request.caller.subject.empty() ||
      message.kind != core::MessageKind::Request || message.request.Method != "tools/call" || !call)
    return {};
  const std::optional<std::size_t> index = tools::toolIndex(call->Name);
  if (!index || !context.tools.offered.test(*index) || context.tools.caller.test(*index)) return {};
  const config::PolicyRule *rule =
      request.policy->scopeRuleGiving(*index, request.rule, request.caller.scopes);
  return rule ? std::string_view(rule->value) : std::string_view();
}

/// True when a message comes under the stateless revision's rules: its MCP-Protocol-Version
/// header names that revision, or its _meta names a version other than the handshake ones.
bool isStateless(const MCPBody &request, const core::RequestMeta &meta) {
  return request.head.version == core::kStatelessVersion || core::namesStatelessVersion(meta);
}

/// A header value that may be wrapped as "=?base64?...?=" (for text a header cannot carry):
/// the text it stands for, or none when the wrapping holds no valid Base64.
std::optional<std::string> headerText(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  if (value.size() < kOpen.size() + kClose.size() || value.substr(0, kOpen.size()) != kOpen ||
      value.substr(value.size() - kClose.size()) != kClose)
    return std::string(value);
  const std::string_view encoded =
      value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  return base64::decode(encoded, base64::Alphabet::Standard, base64::Padding::Required);
}

core::rpcError mismatch(std::string message) {
  return {core::kHeaderMismatch, std::move(message), {}};
}

/// The header checks of a stateless message: the version, method and (for a tool call) name
/// its headers carry must be there and agree with its body, so that what a balancer routed
/// or limited on is what runs.
std::optional<core::rpcError> headerMismatch(const MCPBody &request, const core::Message &message) {
  const core::rpcRequest &decoded = message.request;
  const core::RequestMeta &meta = message.params.meta;
  if (!request.head.version) return mismatch("Missing MCP-Protocol-Version header");
  if (meta.version && *meta.version != *request.head.version)
    return mismatch("MCP-Protocol-Version header does not match the protocol version in _meta");
  if (!request.head.mcpMethod) return mismatch("Missing Mcp-Method header");
  if (*request.head.mcpMethod != decoded.Method)
    return mismatch("Mcp-Method header does not match the method of the body");
  // A tool call is checked against the name it runs under, once its params name one as a
  // string (an empty name too: it is the name sent).
  const std::optional<tools::toolCallParams> &call = message.params.toolCall;
  if (!call || !message.params.toolNamed) return std::nullopt;
  if (!request.head.mcpName) return mismatch("Missing Mcp-Name header");
  const std::optional<std::string> name = headerText(*request.head.mcpName);
  if (!name) return mismatch("Mcp-Name header is not valid Base64");
  if (*name != call->Name)
    return mismatch("Mcp-Name header does not match the name of the tool called");
  return std::nullopt;
}

/// Answers a stateless message with a protocol error before anything runs; a single message's
/// answer goes out with `status`.
void refuseStateless(MCPBody &request, std::size_t slot, std::optional<json::Value> id,
                     core::rpcError error, unsigned status, std::size_t limit) {
  if (!request.batch) request.answerStatus = status;
  storeReply(request, slot,
             {std::string(core::kJSONRPCVersion), std::move(id), std::nullopt, std::move(error),
              std::nullopt},
             limit);
}

/// The revision initialize answers with: the client's when this server speaks it, else the
/// newest.
std::string_view initializeRevision(const core::Message &message) {
  const std::string &asked = message.params.protocolVersion;
  return isKnownVersion(asked) ? std::string_view(asked) : core::kHandshakeVersions.back();
}

/// One message of the body: answered into a new reply slot, or returned as a call to send.
/// Over HTTP a notification or a peer's response asks for no answer, and anything that is no
/// message is a parse error. A single message of the handshake rules whose header names a
/// version not spoken here is refused whole (a batch's was refused before). A message under
/// the stateless rules has its headers checked against its body, and (a request) its _meta,
/// before anything of it runs: a single one refused so is answered 400, and one naming a
/// method not known there 404.
void take(const core::Context &context, MCPBody &request, std::string_view text,
          std::vector<QueuedCall> &calls) {
  const std::size_t slot = request.replies.size();
  const std::size_t limit = context.tools.maxAnswerBytes;
  request.replies.emplace_back();
  core::Message message = core::classify(text, /*readMeta=*/true);
  const bool named =
      message.kind == core::MessageKind::Request || message.kind == core::MessageKind::Notification;
  const bool stateless = named && isStateless(request, message.params.meta);
  if (slot == 0 && message.kind != core::MessageKind::Blank &&
      message.kind != core::MessageKind::Undecodable)
    request.era = stateless ? "stateless" : "handshake";
  if (named && request.rpcMethod.empty()) request.rpcMethod = message.request.Method;
  if (!stateless && request.head.version && !isSpokenVersion(*request.head.version)) {
    decide(request, refusal(kBadRequest, "Unsupported protocol version"));
    return;
  }
  if (stateless) {
    std::optional<core::rpcError> refused = headerMismatch(request, message);
    if (!refused && message.kind == core::MessageKind::Request)
      refused = core::checkRequestMeta(message.params.meta);
    if (refused)
      return refuseStateless(request, slot, std::move(message.request.ID), std::move(*refused),
                             kBadRequest, limit);
  }
  if (const std::string_view scope = scopeToAsk(context, request, message); !scope.empty()) {
    // Nothing of the request runs: the host asks the user for the scope, and sends it again.
    request.stepUpScope = scope;
    decide(request, refusal(kForbidden, "Forbidden: the token lacks a scope this tool needs"));
    return;
  }
  core::Step step = core::respond(
      context, message,
      {.blankIsParseError = true,
       .dispatchAll = false,
       .stateless = stateless,
       .revision = initializeRevision(message),
       .viewsDeclared = request.head.sessionId && sessionDeclaresViews(*request.head.sessionId)});
  if (auto *call = std::get_if<core::PendingCall>(&step)) {
    prepareCall(request, message, *call->prepared);
    calls.push_back({slot, std::move(*call)});
    return;
  }
  core::rpcResponse &answer = std::get<core::rpcResponse>(step);
  if (core::isNoAnswer(answer)) return;
  // The list depends on who asks: no cache may hand it to another caller.
  if (request.policy && answer.Envelope && answer.Envelope->Cache &&
      message.request.Method == "tools/list")
    answer.Envelope->Cache->CacheScope = "private";
  // What initialize declared travels in the session id, since no instance keeps it.
  if (!stateless && context.tools.views && message.params.declaresViews && answer.Result &&
      message.request.Method == "initialize")
    request.newSessionId = viewsSessionId();
  if (stateless && !request.batch && answer.Error && answer.Error->Code == core::kMethodNotFound)
    request.answerStatus = kNotFound;
  storeReply(request, slot, std::move(answer), limit);
}

/// A header value cut for a message: the client's text, kept short.
std::string shown(std::string_view value) {
  constexpr std::size_t kShown = 80;
  return value.size() <= kShown ? std::string(value) : std::string(value.substr(0, kShown)) + "...";
}

} // namespace

std::optional<Reply> checkMCPHead(const RequestHead &head, const config::RemoteSettings &remote,
                                  bool listedOrigin, std::string &reason) {
  const config::ListenAddress &listen = *remote.listen;
  if (const std::optional<std::string_view> origin = head.origin) {
    const std::size_t scheme = origin->find("://");
    const bool loopbackOrigin = listen.loopback && scheme != std::string_view::npos &&
                                service::isLoopbackHost(hostOf(origin->substr(scheme + 3)));
    if (!listedOrigin && !loopbackOrigin) {
      reason = "origin";
      return refusal(kForbidden, "Origin not allowed");
    }
  }
  // Without auth, the listener is on loopback, and a Host of another name is a page that
  // rebound its name to this machine. With tokens or keys a page has nothing to call with,
  // and a proxy on the same host sends its public name.
  if (const std::optional<std::string_view> host = head.host;
      remote.auth == config::HTTPAuth::None && host && !service::isLoopbackHost(hostOf(*host)) &&
      !isListedHost(remote.hosts, hostOf(*host))) {
    reason = "host";
    return refusal(kForbidden,
                   "Host not allowed: " + shown(*host) +
                       " (without auth only loopback names and LUMAQUIST_HTTP_HOSTS are served)");
  }
  // A version this server does not speak is refused once the body shows which rules the
  // request is under: a stateless request hears the versions it may use instead.
  if (head.accept && !acceptsJSON(*head.accept))
    return refusal(kNotAcceptable, "Not Acceptable: the answer is application/json");
  if (mediaType(head.contentType.value_or("")) != "application/json")
    return refusal(kUnsupportedMediaType, "Content-Type must be application/json");
  if (head.framing.declaredLength > kMaxRequestBytes)
    return refusal(kContentTooLarge, "Request body too large");
  return std::nullopt;
}

namespace {

std::vector<QueuedCall> answerMessages(const core::Context &context,
                                       const config::RemoteSettings &remote, MCPBody &request,
                                       std::string_view body) {
  std::vector<QueuedCall> calls;
  if (body.size() > kMaxRequestBytes) {
    decide(request, refusal(kContentTooLarge, "Request body too large"));
    return calls;
  }
  const std::string_view text = core::trimUnicodeWhitespace(body);
  if (!text.empty() && text.front() == '[') {
    if (request.head.version && !isSpokenVersion(*request.head.version)) {
      decide(request, refusal(kBadRequest, "Unsupported protocol version"));
      return calls;
    }
    if (request.head.version && *request.head.version != kBatchVersion) {
      decide(request, refusal(kBadRequest,
                              "Batches are not part of protocol version " + *request.head.version));
      return calls;
    }
    const Expected<std::vector<std::string_view>> elements = core::batchElements(text);
    if (!elements || elements->empty()) {
      decide(request, elements
                          ? refusal(kBadRequest, "Invalid Request")
                          : document(kBadRequest, kJSONType, bodyOf(core::parseErrorResponse())));
      return calls;
    }
    const std::size_t count = elements->size();
    if (count > remote.maxBatch) {
      decide(request, refusal(kBadRequest, "Batch of " + std::to_string(count) +
                                               " messages is larger than the limit of " +
                                               std::to_string(remote.maxBatch) +
                                               " (LUMAQUIST_HTTP_MAX_BATCH)"));
      return calls;
    }
    request.batch = true;
    request.replies.reserve(count);
    for (const std::string_view element : *elements) {
      take(context, request, element, calls);
      if (request.reply) break;
    }
    if (request.reply) { // refused whole: none of its calls is sent
      calls.clear();
      return calls;
    }
  } else {
    take(context, request, text, calls);
    if (request.reply) return calls; // refused whole
  }
  if (!calls.empty()) return calls;
  if (std::all_of(request.replies.begin(), request.replies.end(),
                  [](const std::string &r) { return r.empty(); })) {
    decide(request, document(kAccepted, kJSONType, "")); // notifications and responses only
    return calls;
  }
  composeReply(request);
  if (!request.batch && request.reply->body == bodyOf(core::parseErrorResponse()))
    request.reply->status = kBadRequest;
  return calls;
}

} // namespace

std::vector<QueuedCall> answerBody(const core::Context &context,
                                   const config::RemoteSettings &remote, MCPBody &request,
                                   std::string_view body) {
  if (!request.rule || request.rule->tools.all())
    return answerMessages(context, remote, request, body);
  // The caller's rule names its tools: the request is answered as if only they were offered.
  tools::ToolOptions options = context.tools;
  options.caller = request.rule->tools;
  const core::Context callers{context.client,  options,           context.log,
                              context.metrics, context.stateless, context.handshake};
  return answerMessages(callers, remote, request, body);
}

void storeReply(MCPBody &request, std::size_t slot, core::rpcResponse response, std::size_t limit) {
  std::string reply = bodyOf(response);
  if (request.batch && request.replyBytes + reply.size() + 1 > limit) {
    core::rpcResponse refused{std::string(core::kJSONRPCVersion), std::nullopt, std::nullopt,
                              core::rpcError{kInternalError,
                                             "the batch's answer would pass the " +
                                                 std::to_string(limit) + "-byte limit of " +
                                                 std::string(tools::kMaxAnswerBytesVariable),
                                             {}},
                              std::nullopt};
    refused.ID = std::move(response.ID);
    reply = bodyOf(refused);
  }
  request.replyBytes += reply.size() + 1;
  request.replies[slot] = std::move(reply);
}

void composeReply(MCPBody &request) {
  const unsigned status = request.batch || request.answerStatus == 0 ? kOK : request.answerStatus;
  if (!request.batch) {
    Reply reply = document(status, kJSONType, std::move(request.replies.front()));
    reply.retryAfter = request.retryAfter;
    if (!request.newSessionId.empty())
      reply.headers.emplace_back(kSessionIdHeader, std::move(request.newSessionId));
    decide(request, std::move(reply));
    return;
  }
  std::string answer;
  answer.reserve(request.replyBytes + 2);
  answer = "[";
  for (std::string &r : request.replies) {
    if (r.empty()) continue;
    if (answer.size() > 1) answer.push_back(',');
    answer.append(r);
    std::string().swap(r); // each reply's memory goes as soon as it is copied
  }
  answer.push_back(']');
  Reply reply = document(status, kJSONType, std::move(answer));
  // One answer for the batch: a client that sends it again waits for the longest of them.
  reply.retryAfter = request.retryAfter;
  if (!request.newSessionId.empty())
    reply.headers.emplace_back(kSessionIdHeader, std::move(request.newSessionId));
  decide(request, std::move(reply));
}

} // namespace lumaquist::http
