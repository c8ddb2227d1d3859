// Who may call: one interface that judges a request's head with one of three answers (a caller,
// a refusal, or pending on the issuer), and its implementations, one per LUMAQUIST_HTTP_AUTH
// mode: open (none), tokens, service keys, OAuth.
#pragma once

#include "front/http/head.h"
#include "front/http/reply.h"
#include "front/http/tokens.h"

#include <memory>
#include <string>
#include <vector>

namespace lumaquist::http {

class OAuthGate;

/// Who calls.
struct Caller {
  std::string client;     ///< for fair shares and quotas: "peer:...", "token:...", ...
  std::string name = "-"; ///< for the logs: a token's name, a key's digest, a subject
  std::string serviceKey; ///< the client's own key (service-key mode); never logged
  /// What a policy's rules match it by (LUMAQUIST_HTTP_POLICY_FILE): a named token's name
  /// (tokens mode); an OAuth token's subject (as the logs show it), client id and scopes.
  std::string tokenName, subject, clientId;
  std::vector<std::string> scopes;
};

/// A judgement that waits on something outside (the issuer): what its Auth needs to judge
/// again. Holds the credential; never logged.
class PendingAuth {
public:
  virtual ~PendingAuth() = default;
};

/// What a request's credential comes to.
struct Judgement {
  enum class Kind {
    Caller,  ///< it may call, as `caller`
    Refusal, ///< `refusal` answers it (401, 403 or 503)
    Pending, ///< the answer waits on the issuer: judge again with `pending`
  } kind = Kind::Refusal;
  Caller caller;
  Reply refusal;
  std::string reason; ///< why it was refused (401, 403 or 503), for the access line
  std::unique_ptr<PendingAuth> pending; ///< for Pending: what judgeAgain() takes
};

/// One way of letting callers in.
class Auth {
public:
  virtual ~Auth() = default;
  /// Judges the request's credential with what is known now.
  virtual Judgement judge(const RequestHead &head) = 0;
  /// Judges again a request left pending, once the issuer told more.
  virtual Judgement judgeAgain(std::unique_ptr<PendingAuth> pending) {
    (void)pending;
    return {};
  }
};

/// Anyone may call, as the client's address (LUMAQUIST_HTTP_AUTH unset).
std::unique_ptr<Auth> openAuth();
/// A bearer token of `tokens` (held, not owned: SIGHUP replaces what it holds).
std::unique_ptr<Auth> tokensAuth(const TokenSet &tokens);
/// Any bearer that can be sent on, which becomes the calls' service key.
std::unique_ptr<Auth> serviceKeyAuth();
/// A token the OAuth gate accepts.
std::unique_ptr<Auth> oauthAuth(OAuthGate &gate);

/// The bearer token of a request's Authorization header (visible ASCII only), and why there
/// is none.
struct Bearer {
  std::string_view token; ///< empty when there is none fit to judge
  std::string reason;     ///< "no-token" or "malformed" when there is none
};
Bearer bearerOf(const RequestHead &head);

/// A 401 with `reason` for the log and the WWW-Authenticate `challenge`.
Judgement unauthorized(std::string reason, std::string challenge);

} // namespace lumaquist::http
