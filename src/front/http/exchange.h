// One request, from its head until libmicrohttpd is done with it: its phase, its body and the
// body's lease, who calls, its calls (it is their completion) and its one reply. The server
// hands it libmicrohttpd's calls; it touches its own connection's row, never another's.
#pragma once

#include "base/clock.h"
#include "core/call_log.h"
#include "core/call_runner.h"
#include "core/dispatch.h"
#include "front/http/auth/auth.h"
#include "front/http/body_budget.h"
#include "front/http/client_quota.h"
#include "front/http/connections.h"
#include "front/http/hang_ups.h"
#include "front/http/head.h"
#include "front/http/mcp_handler.h"
#include "front/http/reply.h"
#include "front/http/routes.h"

#include <microhttpd.h>

#include <memory>
#include <optional>
#include <string>

namespace lumaquist::http {

class Exchange;

/// What an exchange needs of the server that holds it.
class ExchangeHost {
public:
  /// libmicrohttpd is to call back for `exchange` (its judgement or its calls came).
  virtual void resume(Exchange &exchange) = 0;
  /// `exchange` waits on the issuer for its caller's judgement.
  virtual void waitForAuth(Exchange &exchange) = 0;
  /// `exchange` ends: it waits for nothing more.
  virtual void forget(Exchange &exchange) = 0;
  /// A call ended (the drain counts them).
  virtual void callEnded() = 0;
  virtual bool draining() const = 0;

protected:
  ~ExchangeHost() = default;
};

/// What every exchange of a listener shares.
struct ExchangeParts {
  const core::Context &context;
  const config::RemoteSettings &remote;
  core::CallRunner &calls;
  ClientQuota &quota; ///< each client's calls a minute
  core::CallLog &log;
  const Clock &clock;
  BodyBudget &bodies;
  ConnectionTable &connections;
  HangUps &hangUps;
  RequestIds &ids;
  ExchangeHost &host;
  /// The policy in force (LUMAQUIST_HTTP_POLICY_FILE), which SIGHUP may replace; null without.
  const std::shared_ptr<const config::Policy> &policy;
};

class Exchange final : public core::CallCompletion {
public:
  /// Where the request is.
  enum class Phase {
    Head,            ///< its head is arriving: libmicrohttpd has not called for it yet
    Body,            ///< let in from its head: its body is read (or whole, and to be answered)
    WaitingForAuth,  ///< whole, held until the issuer lets the gate judge its caller
    WaitingForCalls, ///< held until its calls are answered
    Answered,        ///< its reply is decided: queued at libmicrohttpd's next call
    Lingering,       ///< answered half-way through its body: the rest is dropped
    Closed,          ///< the client hung up while it was held: never answered
  };

  /// `target` is the request target as sent.
  Exchange(const ExchangeParts &parts, const Routes &routes, std::string target);
  ~Exchange();
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  /// libmicrohttpd's access call: the head (first), the body in pieces, then its end.
  MHD_Result access(MHD_Connection *connection, const char *url, const char *method,
                    const char *uploadData, size_t *uploadSize);
  /// Memory ran out in access(): the request is refused, never the process ended.
  MHD_Result outOfMemory();
  /// libmicrohttpd is done with the request: its access line is written.
  void completed();

  /// The issuer told the gate more: judges the held caller again; true once decided.
  bool judgeAgain();
  /// The client hung up while the request was held: its calls end, and it is closed.
  void hungUp();
  /// The server stops at once: a held request is closed (its calls end) and resumed.
  void abandon();

  void answered(std::size_t slot, core::rpcResponse response, std::string_view outcome) override;
  void askedToWait(std::size_t slot, std::chrono::seconds wait) override;

  Phase phase() const { return phase_; }
  bool held() const { return phase_ == Phase::WaitingForAuth || phase_ == Phase::WaitingForCalls; }
  MHD_Connection *connection() const { return mhd_; }

private:
  MHD_Result begin(MHD_Connection *connection, const char *url, const char *method);
  MHD_Result takeBody(const char *uploadData, size_t *uploadSize);
  MHD_Result answerRequest();
  /// Decides the reply; it goes out at libmicrohttpd's next call.
  void decide(Reply reply);
  /// Queues the reply decided, once: libmicrohttpd takes one answer a request.
  MHD_Result queue();
  MHD_Result refuseMidBody(Reply reply, size_t *uploadSize);
  /// Counts the reply in the metrics, once, as it is queued or written.
  void countAnswer() const;
  void suspend();
  void cancelCalls();
  void logAccess() const;

  const ExchangeParts &parts_;
  const Routes &routes_;
  Phase phase_ = Phase::Head;
  Clock::TimePoint started_;
  MHD_Connection *mhd_ = nullptr;
  Connection *connection_ = nullptr;
  RequestHead head_;
  const Route *route_ = nullptr;
  Caller caller_;
  std::string reason_; ///< why it was refused (401, 403, or 503 at the issuer), for the log
  std::unique_ptr<PendingAuth> pending_; ///< the auth's, while its judgement waits
  std::string corsOrigin_;               ///< its Origin, when listed
  std::string body_;
  BodyLease lease_;
  MCPBody mcp_;
  /// The policy it is answered under, taken as its messages are (a reload meanwhile does not
  /// touch it), and the rule its caller matched there (null for none).
  std::shared_ptr<const config::Policy> policy_;
  const config::PolicyRule *rule_ = nullptr;
  std::string service_; ///< what its first tool call came to at the service
  std::size_t pendingCalls_ = 0;
  std::optional<Reply> reply_;
  bool queued_ = false; ///< the reply is with libmicrohttpd
};

} // namespace lumaquist::http
