// What /mcp does with a request let in: the head checks that only MCP needs (Origin, Host,
// media types, size), then its body's messages, answered here or returned as calls to send, and
// their replies put together into one answer.
#pragma once

#include "config/settings.h"
#include "core/dispatch.h"
#include "front/http/auth/auth.h"
#include "front/http/head.h"
#include "front/http/reply.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquist::http {

/// The checks of /mcp's head after the caller was let in: a refusal, or none and the body is
/// read. `listedOrigin` says the request's Origin is one of LUMAQUIST_HTTP_ORIGINS; `reason`
/// gets why a 403 refused it.
std::optional<Reply> checkMCPHead(const RequestHead &head, const config::RemoteSettings &remote,
                                  bool listedOrigin, std::string &reason);

/// The messages of one request's body and their replies.
struct MCPBody {
  MCPBody(const RequestHead &h, const Caller &c) : head(h), caller(c) {}
  const RequestHead &head;
  const Caller &caller;
  bool batch = false;
  std::vector<std::string> replies; ///< one per message of the body, "" for no answer
  std::size_t replyBytes = 0;       ///< the bytes of `replies` so far
  /// The status a single message's answer goes out with when it is not 200: a stateless
  /// request refused before dispatch (400) or naming an unknown method (404).
  unsigned answerStatus = 0;
  std::string_view era = "-";  ///< the rules its first message came under, for the log
  std::string rpcMethod, tool; ///< the first message's, for the access line
  std::optional<Reply> reply;  ///< the answer, once decided
  /// The longest wait the service asked for (Retry-After on a 429 or 503) in its answers to
  /// the body's calls, in seconds; the 200 answer carries it as its own Retry-After.
  unsigned retryAfter = 0;
  /// The Mcp-Session-Id its answer hands out: an initialize whose client declared the host
  /// views (LUMAQUIST_VIEWS); empty otherwise.
  std::string newSessionId;
  /// The policy in force (LUMAQUIST_HTTP_POLICY_FILE), if any, and the rule the caller
  /// matched (null for none): its tools, its key, its name in the call lines.
  const config::Policy *policy = nullptr;
  const config::PolicyRule *rule = nullptr;
  /// Set when the request was refused 403 for a tool that the caller's OAuth token would be
  /// given with this scope more: the scope its challenge asks for.
  std::string stepUpScope;
};

/// A tool call of the body, to be sent; its answer goes to `replies[slot]`.
struct QueuedCall {
  std::size_t slot;
  core::PendingCall pending; ///< the call, with its id and the envelope its answer goes out in
};

/// Decodes `body` and answers every message that needs no service request, returning the calls
/// that do (with the client's own key, in service-key mode). With no call to wait for, the
/// answer is decided (composeReply() included). A batch of more than `remote.maxBatch`
/// messages is refused whole, before any of it runs.
std::vector<QueuedCall> answerBody(const core::Context &context,
                                   const config::RemoteSettings &remote, MCPBody &request,
                                   std::string_view body);

/// Keeps `response` as the reply in `slot`. Within a batch, a reply that would take the
/// replies past `limit` bytes is replaced by an error that names the limit, so a batch's answer
/// stays within the answer limit.
void storeReply(MCPBody &request, std::size_t slot, core::rpcResponse response, std::size_t limit);

/// Once every call of the request is answered: the 200 answer of its replies, one or (for a
/// batch) an array of them, with the Retry-After the service asked for, if it did.
void composeReply(MCPBody &request);

} // namespace lumaquist::http
