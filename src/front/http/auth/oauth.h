// Remote mode as an OAuth resource server: finds the authorization server's metadata and keys
// (through a multi client of its own, polled by the front's one loop, never blocking a
// request), judges access tokens (JWTs by their signature and claims, or, when asked, opaque
// ones at the issuer's introspection endpoint), remembers what it judged by the token's digest,
// and writes the protected-resource metadata and the challenges that send a client to sign in.
// Every request of the gate stays on the origin it was sent to: a redirect elsewhere fails it.
#pragma once

#include "base/clock.h"
#include "config/settings.h"
#include "core/call_log.h"
#include "core/metrics.h"
#include "front/http/auth/jwt.h"
#include "front/http/auth/rate_bound.h"
#include "front/http/auth/token_memory.h"
#include "front/http/tokens.h"
#include "service/parallel_http.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaquist::http {

/// The gate's bounds. The server runs with these defaults; a test may choose others.
struct OAuthLimits {
  /// How long one request to the issuer may take, redirects and the whole answer included.
  std::chrono::milliseconds issuerTimeout{10000};
  /// An unknown key id fetches the keys again at most this often: forged tokens cannot make the
  /// server hammer the issuer. A failed refresh of keys still held is tried again after it too.
  std::chrono::seconds refreshInterval{30};
  /// The longest wait between attempts to reach an issuer that failed (from 1 s, doubling).
  std::chrono::seconds mostBackoff{60};
  /// Introspections under way at once; past it a token hears 503 (introspection-busy).
  std::size_t maxIntrospections = 64;
  /// Introspections started a second, in all and for one client address; past either a token
  /// hears 503 with Retry-After (introspection-rate).
  double introspectionsPerSecond = 50;
  double introspectionsPerSecondPerAddress = 10;
  /// Tokens remembered: those the issuer vouched for (let in, or short of a scope), and apart
  /// from them those refused (not active, or the introspection failed).
  std::size_t maxVouched = 10000;
  std::size_t maxRefused = 10000;
};

class OAuthGate {
public:
  /// A token that may call.
  struct Caller {
    std::string subject;             ///< "sub" (else "client_id"), as the logs may show it
    std::string clientId;            ///< "client_id", when the token names one
    std::vector<std::string> scopes; ///< what it was granted
  };

  /// A token refused, and the answer that says so.
  struct Refused {
    unsigned status = 401;   ///< 401 (no valid token), 403 (a scope missing), 503 (cannot judge)
    std::string reason;      ///< for the access line: expired, audience, inactive, issuer, ...
    std::string challenge;   ///< the WWW-Authenticate of a 401 or 403
    unsigned retryAfter = 0; ///< for a 503: seconds until it is worth trying again
    std::string message;     ///< the error the client reads
    std::string subject;     ///< for a 403: whose token it was, as the logs may show it
  };

  /// A token whose judgement waits on the issuer: its keys, or an introspection of the token.
  /// It keeps the token's digest and its decoding, so asking again (judgeAgain) redoes
  /// neither. It holds the token itself: never logged.
  class Pending {
  public:
    enum class Awaits { Keys, Introspection };
    Awaits awaits() const { return awaits_; }

  private:
    friend class OAuthGate;
    TokenSet::Digest digest_{};
    std::string address_;    ///< the client's, for the bound on introspections
    std::optional<JWT> jwt_; ///< the token as a JWT, decoded
    std::string opaque_;     ///< else the token, for the introspection
    Awaits awaits_ = Awaits::Keys;
  };

  using Judgement = std::variant<Caller, Refused, Pending>;

  /// `service` is the service client's: its proxies and trusted authorities serve the issuer
  /// too; the time limit and the largest answer are the gate's own. `clock` is read for every
  /// duration the gate keeps (key age, backoff, refresh limit, remembering, the rate bound);
  /// a token's "exp" and "nbf" are judged by the time of day. `settings`, `log` and `clock`
  /// outlive the gate.
  OAuthGate(const config::OAuthSettings &settings, const service::HTTPSettings &service,
            core::CallLog &log, const Clock &clock = steadyClock(), OAuthLimits limits = {});
  ~OAuthGate();
  OAuthGate(const OAuthGate &) = delete;
  OAuthGate &operator=(const OAuthGate &) = delete;

  /// Begins looking for the issuer's metadata and keys.
  void start();

  /// Judges `token`, sent from `address`, with what is known now; starts a fetch when one is
  /// due. The token is hashed and decoded once here.
  Judgement judge(std::string_view token, std::string_view address);
  /// Judges a pending token again, once the gate learnt more (generation() moved).
  Judgement judgeAgain(Pending pending);

  /// Moves each time a request of the gate ends: pending tokens may be judged again.
  std::uint64_t generation() const { return generation_; }

  /// Appends the descriptors the gate's requests wait on to `watched`, and returns how long the
  /// wait may last in milliseconds (-1: no limit), its next retry of the issuer included.
  int watch(std::vector<pollfd> &watched);
  /// After the front's poll(2) over what watch() appended (`polled`, with their revents; empty
  /// after a wait that saw nothing): moves the gate's requests on and retries what is due.
  /// `failed`: the wait itself failed, and every request of the gate fails.
  void advance(std::span<const pollfd> polled, bool failed = false);

  /// True while the gate holds the issuer's keys, so that a token can be judged now.
  bool keysHeld() const { return keys_.has_value(); }
  /// The gate's hold on the issuer, for the metrics: the keys' age and the fetches so far.
  core::OAuthNow health() const;

  /// The protected-resource metadata (RFC 9728), and the paths it is served at.
  const std::string &metadata() const { return metadata_; }
  bool isMetadataPath(std::string_view path) const;

  /// The WWW-Authenticate value of a 401: `tokenSent` adds error="invalid_token".
  std::string challenge(bool tokenSent) const;
  /// The WWW-Authenticate value of a 403 for a token that lacks the scopes needed: those every
  /// token needs, and `more` (a scope a call needs besides them) when given.
  std::string scopeChallenge(std::string_view more = {}) const;

private:
  struct Fetch; // one request of the gate's own, in flight
  using Answer = std::variant<Caller, Refused>;
  static Judgement asJudgement(const Answer &answer);

  /// Judges a decoded token with the keys and endpoints known now.
  Judgement decide(Pending pending);
  Judgement introspect(Pending pending);
  void fetched(Fetch &fetch, service::HTTPResult result);
  void discover();
  void fetchKeys();
  /// Sends `fetch` (a GET unless its method is set) to `url`, kept to that origin.
  void send(std::unique_ptr<Fetch> fetch, const std::string &url);
  void failed(const std::string &what);
  /// Retries the issuer when its backoff is over.
  void retryWhenDue();
  Answer fromCheck(const TokenVerdict &verdict) const;
  Refused unauthorized(std::string reason) const;
  Refused unavailable(std::string reason, unsigned retryAfter) const;
  /// Keeps `answer` in the memory it belongs to: the issuer vouched for it, or refused it.
  void remember(const TokenSet::Digest &digest, const Answer &answer, Clock::Duration life);

  const config::OAuthSettings &settings_;
  core::CallLog &log_;
  const Clock &clock_;
  const OAuthLimits limits_;
  TokenRules rules_;
  std::string metadata_, metadataURL_, resourcePath_;
  std::vector<std::string> discoveryURLs_;
  std::size_t discoveryStep_ = 0;
  std::string jwksURI_, introspectionURI_;
  std::optional<KeySet> keys_;
  Clock::TimePoint keysFetched_{}, keysStale_{};
  Clock::TimePoint keysGot_{}; ///< when the key set held came
  /// Attempts to reach the issuer for metadata or keys that failed since the last that did
  /// not, and when the first of them ended: the recovery's log line says both.
  std::size_t failures_ = 0;
  Clock::TimePoint failingSince_{};
  core::OAuthNow counts_; ///< the fetches that ended, for health()
  bool fetching_ = false; ///< metadata or keys are on their way
  std::chrono::seconds backoff_{0};
  std::optional<Clock::TimePoint> retryAt_;
  std::uint64_t generation_ = 0;
  TokenMemory<Answer> vouched_, refused_;
  RateBound introspections_;
  /// The requests in flight (declared before the client, which refers to them until it goes).
  std::vector<std::unique_ptr<Fetch>> fetches_;
  service::HTTPSettings http_;
  service::ParallelHTTP client_;
  std::vector<service::ParallelHTTP::Finished> finished_;
};

} // namespace lumaquist::http
