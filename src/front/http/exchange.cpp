#include "front/http/exchange.h"

#include "base/text.h"
#include "core/metrics.h"
#include "front/http/auth/oauth.h"
#include "front/http/writer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <new>

namespace lumaquist::http {

namespace {

std::string peerOf(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  if (info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(info->client_addr)->sin_addr, text,
              sizeof text);
  else if (info->client_addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(info->client_addr)->sin6_addr, text,
              sizeof text);
  return text;
}

int socketOf(MHD_Connection *connection) {
  const MHD_ConnectionInfo *fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return fd ? fd->connect_fd : -1;
}

/// Takes a header line whole: with its size, so a NUL inside a value is part of it, not its end.
MHD_Result collectHeader(void *into, MHD_ValueKind, const char *name, size_t nameSize,
                         const char *value, size_t valueSize) {
  static_cast<std::vector<Header> *>(into)->push_back(
      {{name, nameSize}, value ? std::string_view(value, valueSize) : std::string_view()});
  return MHD_YES;
}

/// True for a byte that may stand between a value and the next line: a blank, or a CR or LF
/// libmicrohttpd left or made NUL.
bool isLineEnd(char c) {
  return c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

/// libmicrohttpd ends a header value at a NUL and hides what follows it on the line. It parses
/// the head in place, ending each line with NULs where its CR and LF were: so between the end
/// of a value and the next line stand at most two NULs and blanks (four after the last line,
/// whose empty line follows), unless the client put a NUL in the value. The Authorization
/// value then keeps that NUL, and is refused as a credential a header may not carry, never
/// taken cut short. (A NUL that ends a line of bare LFs looks like a line end, and passes: the
/// value then holds what the client sent before it, nothing hidden.)
void keepHiddenNUL(std::vector<Header> &headers, const char *head, std::size_t headSize) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::string_view &value = headers[i].value;
    if (!equalsIgnoringASCIICase(headers[i].name, "Authorization") || !value.data()) continue;
    const bool last = i + 1 == headers.size();
    const char *end = value.data() + value.size();
    // The end of the head as libmicrohttpd counts it may lie past the head when empty lines
    // came before the request line: after the last line only its own NULs are read.
    const char *next = last ? head + headSize : headers[i + 1].name.data();
    // Only where the head is laid out as described: else nothing is read past the value.
    if (!head || end < head || next < end || next > head + headSize) continue;
    std::size_t run = 0; // the NULs right after the value
    while (end + run < next && end[run] == '\0')
      ++run;
    const char *after = end + run;
    bool hidden =
        run > (last ? 4u : 2u) || (after < next && !isLineEnd(*after) && (!last || run == 1));
    for (const char *p = after; !last && p < next && !hidden; ++p)
      hidden = !isLineEnd(*p) || *p == '\0';
    if (hidden) value = std::string_view(value.data(), value.size() + 1);
  }
}

} // namespace

Exchange::Exchange(const ExchangeParts &parts, const Routes &routes, std::string target)
    : parts_(parts), routes_(routes), started_(parts.clock.now()), lease_(parts.bodies),
      mcp_(head_, caller_) {
  head_.target = std::move(target);
}

Exchange::~Exchange() = default;

MHD_Result Exchange::access(MHD_Connection *connection, const char *url, const char *method,
                            const char *uploadData, size_t *uploadSize) {
  switch (phase_) {
  case Phase::Head:
    return begin(connection, url, method);
  case Phase::Body:
    return takeBody(uploadData, uploadSize);
  case Phase::Answered:
    return queue();
  case Phase::Lingering:
    // Answered already: what still arrives is dropped until the client stops or the
    // connection's short deadline passes; at the request's end the connection closes.
    if (*uploadSize == 0) return MHD_NO;
    *uploadSize = 0;
    return MHD_YES;
  case Phase::WaitingForAuth:
  case Phase::WaitingForCalls:
  case Phase::Closed:
    return MHD_NO;
  }
  return MHD_NO;
}

/// Takes a request's head: what it alone decides, and the body's share of the budget.
MHD_Result Exchange::begin(MHD_Connection *connection, const char *url, const char *method) {
  mhd_ = connection;
  if (const MHD_ConnectionInfo *info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
    connection_ = static_cast<Connection *>(info->socket_context);
  std::vector<Header> headers;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &headers);
  if (const MHD_ConnectionInfo *size =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
    keepHiddenNUL(headers, method, size->header_size);
  std::string target = head_.target.empty() ? std::string(url) : std::move(head_.target);
  head_ = readHead(method, url, std::move(target), std::move(headers), peerOf(connection),
                   parts_.remote.trustedProxies, parts_.ids);
  phase_ = Phase::Body;
  std::optional<Reply> refused;
  if (connection_) parts_.connections.requestBegan(*connection_);
  if (connection_ && connection_->phase == ConnectionPhase::Refused) {
    refused = busy("too many connections");
    refused->close = true;
  } else {
    HeadVerdict verdict = routes_.judgeHead(head_);
    route_ = verdict.route;
    corsOrigin_ = std::move(verdict.corsOrigin);
    reason_ = std::move(verdict.judgement.reason);
    caller_ = std::move(verdict.judgement.caller);
    pending_ = std::move(verdict.judgement.pending);
    refused = std::move(verdict.reply);
  }
  const bool body = head_.framing.declaresBody;
  if (!refused && body) {
    // The body's room is held before a byte of it is read; a chunked body takes its room as
    // it arrives.
    if (!lease_.grow(head_.framing.declaredLength))
      refused = busy("request bodies fill their memory");
    else
      body_.reserve(head_.framing.declaredLength);
  }
  if (!refused) return MHD_YES;
  decide(std::move(*refused));
  // A request that carries a body it may not deliver is answered now, and its connection
  // closes after the answer; one without a body keeps its connection, answered at the next
  // call, once libmicrohttpd has the request whole.
  if (body) return queue();
  return MHD_YES;
}

MHD_Result Exchange::takeBody(const char *uploadData, size_t *uploadSize) {
  if (*uploadSize > 0) {
    const std::size_t size = body_.size() + *uploadSize;
    if (size > kMaxRequestBytes)
      return refuseMidBody(refusal(kContentTooLarge, "Request body too large"), uploadSize);
    if (!lease_.grow(size))
      return refuseMidBody(busy("request bodies fill their memory"), uploadSize);
    body_.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (connection_) parts_.connections.requestWhole(*connection_);
  if (pending_) {
    // Its caller waits on the issuer: the request is held, and judged again as the gate
    // learns more (at most the issuer's time limit).
    phase_ = Phase::WaitingForAuth;
    parts_.host.waitForAuth(*this);
    suspend();
    return MHD_YES;
  }
  return answerRequest();
}

/// Answers a whole request whose caller was let in: its messages, and its calls queued.
MHD_Result Exchange::answerRequest() {
  if (parts_.policy) {
    // Matched once, before any message runs; its calls finish under this policy.
    policy_ = parts_.policy;
    rule_ = policy_->match(
        {caller_.tokenName, caller_.subject, caller_.clientId, std::span(caller_.scopes)});
    mcp_.policy = policy_.get();
    mcp_.rule = rule_;
    if (!rule_ && policy_->deniesUnmatched()) {
      std::string().swap(body_);
      lease_.release();
      reason_ = "policy";
      decide(refusal(kForbidden, "Forbidden: no rule of the policy lets this caller in"));
      return queue();
    }
  }
  std::vector<QueuedCall> calls = answerBody(parts_.context, parts_.remote, mcp_, body_);
  // The body is done with: its memory and its share of the budget go now.
  std::string().swap(body_);
  lease_.release();
  if (calls.empty()) {
    if (!mcp_.stepUpScope.empty()) {
      reason_ = "scope";
      if (const OAuthGate *gate = routes_.oauth())
        mcp_.reply->headers.emplace_back("WWW-Authenticate",
                                         gate->scopeChallenge(mcp_.stepUpScope));
    }
    decide(std::move(*mcp_.reply));
    return queue();
  }
  const core::CallRunner::Admission admission = parts_.calls.admit(caller_.client, calls.size());
  if (admission.verdict != core::CallRunner::Admission::Verdict::Admitted) {
    decide(busy("too many calls are waiting", static_cast<unsigned>(admission.retryAfter.count())));
    return queue();
  }
  // A rule's quota stands instead of the global one for its callers.
  const bool ownQuota = rule_ && rule_->callsPerMinute > 0;
  const std::size_t perMinute = ownQuota ? rule_->callsPerMinute : parts_.remote.callsPerMinute;
  if (const ClientQuota::Decision quota =
          parts_.quota.admit(caller_.client, calls.size(), perMinute);
      !quota.admitted) {
    const auto retryAfter = static_cast<unsigned>(quota.retryAfter.count());
    decide(refusal(
        kTooManyRequests,
        "Too many calls: the quota of " + std::to_string(perMinute) + " calls a minute (" +
            (ownQuota ? "LUMAQUIST_HTTP_POLICY_FILE" : "LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE") +
            ") is used up; retry after " + std::to_string(retryAfter) + " s",
        retryAfter));
    reply_->refused = "quota";
    return queue();
  }
  pendingCalls_ = calls.size();
  phase_ = Phase::WaitingForCalls;
  parts_.hangUps.held(*this, socketOf(mhd_));
  suspend();
  for (QueuedCall &c : calls)
    parts_.calls.submit(caller_.client,
                        {.completion = this, .slot = c.slot, .pending = std::move(c.pending)});
  return MHD_YES;
}

void Exchange::answered(std::size_t slot, core::rpcResponse response, std::string_view outcome) {
  if (service_.empty()) service_ = outcome;
  parts_.host.callEnded();
  try {
    storeReply(mcp_, slot, std::move(response), parts_.context.tools.maxAnswerBytes);
  } catch (const std::bad_alloc &) {
    mcp_.replies[slot].clear();
    mcp_.reply = http::outOfMemory();
  }
  if (--pendingCalls_ > 0) return;
  if (!mcp_.reply) {
    try {
      composeReply(mcp_);
    } catch (const std::bad_alloc &) {
      mcp_.reply = http::outOfMemory();
    }
  }
  decide(std::move(*mcp_.reply));
  parts_.hangUps.forget(*this);
  parts_.host.resume(*this);
}

void Exchange::askedToWait(std::size_t, std::chrono::seconds wait) {
  mcp_.retryAfter = std::max(mcp_.retryAfter, static_cast<unsigned>(wait.count()));
}

bool Exchange::judgeAgain() {
  Judgement judgement = routes_.auth().judgeAgain(std::move(pending_));
  if (judgement.kind == Judgement::Kind::Pending) {
    pending_ = std::move(judgement.pending);
    return false;
  }
  reason_ = std::move(judgement.reason);
  caller_ = std::move(judgement.caller);
  if (judgement.kind == Judgement::Kind::Refusal)
    decide(std::move(judgement.refusal));
  else
    phase_ = Phase::Body; // whole: answered at libmicrohttpd's next call
  return true;
}

void Exchange::hungUp() {
  cancelCalls();
  phase_ = Phase::Closed;
}

void Exchange::abandon() {
  if (!held()) return;
  cancelCalls();
  phase_ = Phase::Closed;
}

MHD_Result Exchange::outOfMemory() {
  if (held() || phase_ == Phase::Closed) return MHD_NO;
  cancelCalls();
  Reply reply = http::outOfMemory();
  reply.close = true;
  decide(std::move(reply));
  return queue();
}

void Exchange::decide(Reply reply) {
  reply_ = std::move(reply);
  phase_ = Phase::Answered;
}

MHD_Result Exchange::queue() {
  if (queued_) return MHD_NO;
  queued_ = true;
  countAnswer();
  return queueReply(mhd_, *reply_, {head_.requestId, corsOrigin_, parts_.host.draining()});
}

/// Refuses a body half-way (too large, or past the memory budget): the answer is written on
/// the socket, and what still arrives is dropped unread for a short while: closing at once
/// would reset the connection, and a client still sending could lose the answer.
MHD_Result Exchange::refuseMidBody(Reply reply, size_t *uploadSize) {
  lease_.release();
  std::string().swap(body_);
  reply_ = std::move(reply);
  const int fd = socketOf(mhd_);
  if (fd < 0) return MHD_NO;
  countAnswer();
  writeNow(fd, *reply_);
  phase_ = Phase::Lingering;
  if (connection_) parts_.connections.lingering(*connection_);
  *uploadSize = 0;
  return MHD_YES;
}

// Counted as it goes out, not when libmicrohttpd is done with it: a client that has read its
// answer and scrapes /metrics next finds it counted.
void Exchange::countAnswer() const {
  if (!parts_.context.metrics) return;
  const unsigned status = reply_->status;
  std::string_view refused = reply_->refused;
  if (refused.empty() && !reason_.empty() &&
      (status == kUnauthorized || status == kForbidden || status == kServiceUnavailable))
    refused = reason_; // who may call, as the access line says
  else if (refused.empty() && status == kContentTooLarge)
    refused = "too-large";
  else if (refused.empty() && status == kServiceUnavailable && pending_)
    refused = "issuer"; // a scrape, never held, whose token the gate cannot judge yet
  parts_.context.metrics->requestAnswered(status, route_ ? routeLabel(*route_) : "other",
                                          head_.method, refused);
}

void Exchange::suspend() {
  MHD_suspend_connection(mhd_);
}

void Exchange::cancelCalls() {
  if (pendingCalls_ == 0) return;
  parts_.calls.cancelFor(this);
  pendingCalls_ = 0;
}

void Exchange::completed() {
  if (phase_ == Phase::Head) return; // libmicrohttpd refused it before its head was whole
  if (connection_) parts_.connections.answered(*connection_);
  cancelCalls();
  lease_.release();
  parts_.hangUps.forget(*this);
  parts_.host.forget(*this);
  try {
    logAccess();
  } catch (const std::bad_alloc &) {
    // The line is lost, the request is not.
  }
}

void Exchange::logAccess() const {
  const unsigned status = reply_ ? reply_->status : 0;
  // Health checks make most of the lines of a quiet server: only a failed one is logged,
  // unless LUMAQUIST_LOG asks for them all.
  if (route_ && isHealthCheck(route_->handler) && status == kOK && !parts_.remote.logHealth) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.now() - started_);
  core::LogFields fields;
  fields.word("peer", head_.peer).word("client", caller_.name);
  if (parts_.policy) fields.word("rule", rule_ ? std::string_view(rule_->name) : "-");
  fields.word("request", head_.requestId);
  // The path as sent, never decoded: a client's %20 or %0a stays as it wrote it.
  fields.text("method", head_.method).text("path", head_.target);
  if (phase_ == Phase::Closed)
    fields.word("status", "closed");
  else
    fields.number("status", status);
  if (!reason_.empty() &&
      (status == kUnauthorized || status == kForbidden || status == kServiceUnavailable))
    fields.word("reason", reason_);
  fields.word("era", mcp_.era);
  if (mcp_.rpcMethod.empty())
    fields.word("rpc", "-");
  else
    fields.text("rpc", mcp_.rpcMethod);
  if (mcp_.tool.empty())
    fields.word("tool", "-");
  else
    fields.text("tool", mcp_.tool);
  if (!service_.empty()) fields.word("service", service_);
  fields.number("bytes", static_cast<long long>(reply_ ? reply_->body.size() : 0))
      .number("ms", ms.count());
  parts_.log.write("http", fields);
}

} // namespace lumaquist::http
