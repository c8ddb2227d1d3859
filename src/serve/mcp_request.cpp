#include "serve/mcp_request.h"

#include "base/text.h"
#include "rpc/messages.h"
#include "rpc/transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>

namespace lumaquist::serve {

namespace {

/// The protocol revisions this server speaks, oldest first; initialize answers with the
/// client's when it is one of them, else the newest.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                               "2025-06-18", "2025-11-25"};
/// The revision whose clients may send a JSON array of messages (a batch).
constexpr std::string_view kBatchVersion = "2025-03-26";
/// JSON-RPC's code for a request the transport refuses.
constexpr std::int64_t kInvalidRequest = -32600;

// The HTTP statuses answered here.
constexpr unsigned kOK = 200, kAccepted = 202, kBadRequest = 400, kUnauthorized = 401,
                   kForbidden = 403, kNotFound = 404, kMethodNotAllowed = 405, kNotAcceptable = 406,
                   kContentTooLarge = 413, kUnsupportedMediaType = 415, kServiceUnavailable = 503;

/// Params of "initialize" that remote mode reads: the revision the client asks for.
struct initializeParams {
  std::string ProtocolVersion; ///< "protocolVersion"
};
Error fromJSON(json::Reader &in, initializeParams &out) {
  return in.readRecord({{"protocolversion", json::into(out.ProtocolVersion)}});
}

/// The members that make a message a response rather than a request.
struct ResponseMembers {
  json::RawJSON Result; ///< "result"
  json::RawJSON Error;  ///< "error"
};
Error fromJSON(json::Reader &in, ResponseMembers &out) {
  return in.readRecord({{"result", json::into(out.Result)}, {"error", json::into(out.Error)}});
}

bool isKnownVersion(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) !=
         kProtocolVersions.end();
}

/// The media type of a header value, without its parameters, in lower case.
std::string mediaType(std::string_view value) {
  return lowerASCII(trimHTTPWhitespace(value.substr(0, value.find(';'))));
}

/// True when an Accept list takes a JSON answer.
bool acceptsJSON(std::string_view accept) {
  return !forEachListEntry(accept, [](std::string_view range) {
    const std::string type = mediaType(range);
    return type != "application/json" && type != "application/*" && type != "*/*";
  });
}

/// True for a host name or address on this machine: localhost, 127.0.0.0/8, ::1.
bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equalsIgnoringASCIICase(host, "localhost")) return true;
  const std::string text(host);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::equal(bytes, bytes + 16, v6Loopback);
}

/// The host of a Host header value or of an origin's authority: without a port.
std::string_view hostOf(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

/// The token of an "Authorization: Bearer ..." header; empty when there is none.
std::string_view bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      !equalsIgnoringASCIICase(authorization.substr(0, kScheme.size()), kScheme))
    return {};
  return trimHTTPWhitespace(authorization.substr(kScheme.size()));
}

bool refuse(MCPRequest &request, unsigned status, std::string body) {
  request.status = status;
  request.reply = std::move(body);
  return true;
}

/// True when the request may call: a token of the set, or (service-key mode) any key, kept
/// for its calls.
bool authorized(MCPRequest &request, std::string_view authorization, const Gate &gate) {
  const std::string_view token = bearerToken(authorization);
  switch (gate.remote.auth) {
  case rpc::HTTPAuth::None:
    return true;
  case rpc::HTTPAuth::Tokens:
    return !token.empty() && gate.tokens.accepts(token);
  case rpc::HTTPAuth::ServiceKey:
    request.serviceKey = token;
    return !token.empty();
  }
  return false;
}

/// One message of the body: answered into a new reply slot, or returned as a call to send.
void take(const rpc::Context &context, MCPRequest &request, std::string_view message,
          std::vector<QueuedCall> &calls) {
  const std::size_t slot = request.replies.size();
  request.replies.emplace_back();
  rpc::rpcRequest decoded;
  switch (rpc::decodeLine(message, decoded)) {
  case rpc::LineKind::Blank:
  case rpc::LineKind::Undecodable:
    request.replies[slot] = bodyOf(rpc::undecodableLineResponse());
    return;
  case rpc::LineKind::Request:
    break;
  }
  if (request.rpcMethod.empty()) request.rpcMethod = decoded.Method;
  // A notification or a response asks for no answer.
  if (!decoded.ID) return;
  if (decoded.Method.empty()) {
    ResponseMembers members;
    if (!json::decode(message, members).failed() &&
        (!members.Result.text.empty() || !members.Error.text.empty()))
      return;
  }
  std::string asked;
  if (decoded.Method == "initialize") {
    initializeParams params;
    if (!json::decode(decoded.Params.text, params).failed()) asked = params.ProtocolVersion;
  }
  rpc::rpcResponse answer;
  std::unique_ptr<tools::PreparedCall> call = rpc::beginRequest(context, decoded, answer);
  if (!call) {
    // The stdio server's revision is fixed; over HTTP the client's is taken when known.
    if (auto *init = answer.Result ? std::get_if<rpc::initializeResult>(&*answer.Result) : nullptr)
      init->ProtocolVersion = isKnownVersion(asked) ? asked : std::string(kProtocolVersions.back());
    request.replies[slot] = bodyOf(answer);
    return;
  }
  if (request.tool.empty()) request.tool = call->tool;
  if (!request.serviceKey.empty())
    for (service::HTTPHeader &h : call->request.originHeaders)
      if (h.name == "X-API-Key") h.value = request.serviceKey;
  calls.push_back({slot, std::move(decoded.ID), std::move(call)});
}

} // namespace

std::string bodyOf(const rpc::rpcResponse &response) {
  std::string line = rpc::encodeResponse(response);
  if (!line.empty()) line.pop_back();
  return line;
}

std::string errorBody(std::string message) {
  return bodyOf({std::string(rpc::kJSONRPCVersion), std::nullopt, std::nullopt,
                 rpc::rpcError{kInvalidRequest, std::move(message)}});
}

bool refusedByHead(MCPRequest &request, const HeaderLookup &header, const Gate &gate) {
  if (request.path == "/healthz") {
    if (request.method != "GET" && request.method != "HEAD")
      return refuse(request, kMethodNotAllowed, "");
    return gate.draining ? refuse(request, kServiceUnavailable, "draining\n")
                         : refuse(request, kOK, "ok\n");
  }
  if (request.path != "/mcp") return refuse(request, kNotFound, "");
  if (request.method != "POST") return refuse(request, kMethodNotAllowed, "");
  if (!authorized(request, header("Authorization").value_or(""), gate))
    return refuse(request, kUnauthorized, errorBody("Unauthorized"));
  const rpc::ListenAddress &listen = *gate.remote.listen;
  if (const std::optional<std::string_view> origin = header("Origin")) {
    const bool listed = std::find(gate.remote.origins.begin(), gate.remote.origins.end(),
                                  *origin) != gate.remote.origins.end();
    const std::size_t scheme = origin->find("://");
    const bool loopbackOrigin = listen.loopback && scheme != std::string_view::npos &&
                                isLoopbackHost(hostOf(origin->substr(scheme + 3)));
    if (!listed && !loopbackOrigin)
      return refuse(request, kForbidden, errorBody("Origin not allowed"));
  }
  // On loopback, a Host of another name is a page that rebound its name to this machine.
  if (const std::optional<std::string_view> host = header("Host");
      listen.loopback && host && !isLoopbackHost(hostOf(*host)))
    return refuse(request, kForbidden, errorBody("Host not allowed"));
  if (const std::optional<std::string_view> version = header("MCP-Protocol-Version")) {
    request.version = std::string(*version);
    if (!isKnownVersion(*version))
      return refuse(request, kBadRequest, errorBody("Unsupported protocol version"));
  }
  if (const std::optional<std::string_view> accept = header("Accept");
      accept && !acceptsJSON(*accept))
    return refuse(request, kNotAcceptable,
                  errorBody("Not Acceptable: the answer is application/json"));
  if (mediaType(header("Content-Type").value_or("")) != "application/json")
    return refuse(request, kUnsupportedMediaType,
                  errorBody("Content-Type must be application/json"));
  const std::string_view declared = header("Content-Length").value_or("");
  std::size_t length = 0;
  if (std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
          std::errc() &&
      length > kMaxRequestBytes)
    return refuse(request, kContentTooLarge, errorBody("Request body too large"));
  return false;
}

std::vector<QueuedCall> answerBody(const rpc::Context &context, MCPRequest &request) {
  std::vector<QueuedCall> calls;
  if (request.body.size() > kMaxRequestBytes) {
    refuse(request, kContentTooLarge, errorBody("Request body too large"));
    return calls;
  }
  const std::string_view text = rpc::trimUnicodeWhitespace(request.body);
  if (!text.empty() && text.front() == '[') {
    if (request.version && *request.version != kBatchVersion) {
      refuse(request, kBadRequest,
             errorBody("Batches are not part of protocol version " + *request.version));
      return calls;
    }
    Expected<json::Value> parsed = json::parse(text);
    if (!parsed || parsed->asArray().empty()) {
      refuse(request, kBadRequest,
             parsed ? errorBody("Invalid Request") : bodyOf(rpc::undecodableLineResponse()));
      return calls;
    }
    request.batch = true;
    for (const json::Value &element : parsed->asArray())
      take(context, request, json::composed([&](json::Writer &w) { w.value(element); }), calls);
  } else {
    take(context, request, text, calls);
  }
  if (!calls.empty()) return calls;
  if (std::all_of(request.replies.begin(), request.replies.end(),
                  [](const std::string &r) { return r.empty(); })) {
    refuse(request, kAccepted, ""); // notifications and responses only
    return calls;
  }
  composeReply(request);
  if (!request.batch && request.reply == bodyOf(rpc::undecodableLineResponse()))
    request.status = kBadRequest;
  return calls;
}

void composeReply(MCPRequest &request) {
  request.status = kOK;
  if (!request.batch) {
    request.reply = std::move(request.replies.front());
    return;
  }
  request.reply = "[";
  for (std::string &r : request.replies) {
    if (r.empty()) continue;
    if (request.reply.size() > 1) request.reply.push_back(',');
    request.reply.append(r);
  }
  request.reply.push_back(']');
}

} // namespace lumaquist::serve
