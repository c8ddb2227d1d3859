// LUMAQUIST_HTTP_AUTH=oauth: an access token the OAuth gate accepts. The gate may need the
// issuer first (keys, an introspection): the judgement is then pending, and the front asks
// again each time the gate learnt more.
#include "front/http/auth/auth.h"
#include "front/http/auth/oauth.h"

#include <algorithm>

namespace lumaquist::http {

namespace {

/// A token the gate judges once the issuer told more.
struct PendingToken final : PendingAuth {
  explicit PendingToken(OAuthGate::Pending p) : pending(std::move(p)) {}
  OAuthGate::Pending pending;
};

class OAuthAuth final : public Auth {
public:
  explicit OAuthAuth(OAuthGate &gate) : gate_(gate) {}

  Judgement judge(const RequestHead &head) override {
    const Bearer bearer = bearerOf(head);
    if (bearer.token.empty())
      return unauthorized(bearer.reason, gate_.challenge(bearer.reason != "no-token"));
    return fromGate(gate_.judge(bearer.token, head.peer));
  }

  Judgement judgeAgain(std::unique_ptr<PendingAuth> pending) override {
    // Only judge() makes what this Auth is handed back.
    auto *token = static_cast<PendingToken *>(pending.get());
    if (!token) return {};
    return fromGate(gate_.judgeAgain(std::move(token->pending)));
  }

private:
  static Judgement fromGate(OAuthGate::Judgement answer) {
    Judgement judgement;
    if (auto *pending = std::get_if<OAuthGate::Pending>(&answer)) {
      judgement.kind = Judgement::Kind::Pending;
      judgement.pending = std::make_unique<PendingToken>(std::move(*pending));
      return judgement;
    }
    if (auto *caller = std::get_if<OAuthGate::Caller>(&answer)) {
      judgement.kind = Judgement::Kind::Caller;
      judgement.caller.client = "sub:" + caller->subject;
      judgement.caller.name = caller->subject;
      judgement.caller.subject = std::move(caller->subject);
      judgement.caller.clientId = std::move(caller->clientId);
      judgement.caller.scopes = std::move(caller->scopes);
      return judgement;
    }
    OAuthGate::Refused &refused = std::get<OAuthGate::Refused>(answer);
    judgement.reason = std::move(refused.reason);
    if (!refused.subject.empty()) judgement.caller.name = std::move(refused.subject);
    const unsigned retryAfter =
        refused.status == kServiceUnavailable ? std::max(refused.retryAfter, 1u) : 0;
    judgement.refusal = refusal(refused.status, std::move(refused.message), retryAfter);
    if (!refused.challenge.empty())
      judgement.refusal.headers.emplace_back("WWW-Authenticate", std::move(refused.challenge));
    else if (refused.status == kUnauthorized)
      judgement.refusal.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"lumaquist-mcp\"");
    return judgement;
  }

  OAuthGate &gate_;
};

} // namespace

std::unique_ptr<Auth> oauthAuth(OAuthGate &gate) {
  return std::make_unique<OAuthAuth>(gate);
}

} // namespace lumaquist::http
