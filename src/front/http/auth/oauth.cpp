/*
 * Judges access tokens against one issuer, whose keys and introspection endpoint it learns through
 * requests that never block the caller. start(), or a token that needs what is not yet known, sets
 * off discovery and then the key fetch; advance() hands each finished request to fetched(), which
 * stores what came and raises the generation. judge() looks in the two memories by digest, then
 * decide() answers or gives the token back as pending, to be passed to judgeAgain() once the
 * generation has moved. Metadata and key fetches share the flag `fetching_`, so one of them runs
 * at a time, while introspections run beside them. Requests end only inside advance(), so the
 * front has to keep calling watch() and advance().
 */
#include "front/http/auth/oauth.h"

#include "base/base64.h"
#include "service/url.h"
#include "json/reader.h"
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace lumaquist::http {

using namespace std::chrono_literals;

namespace {

/// The largest metadata, key set or introspection answer taken from the issuer.
constexpr std::size_t kMaxIssuerAnswer = std::size_t{1} << 20;
/// Named in every message about the issuer's time limit, which no setting changes.
constexpr std::string_view kIssuerTimeoutName = "the OAuth gate's own limit";
/// How long keys are kept without a Cache-Control max-age, and the bounds of one.
constexpr std::int64_t kDefaultKeysSeconds = 3600, kLeastKeysSeconds = 60, kMostKeysSeconds = 86400;
/// How long an introspection's "not active" is remembered, and a failed one.
constexpr std::chrono::seconds kInactiveTime{60}, kIntrospectionFailureTime{5};

std::int64_t epochSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

/// "scheme://authority" and the path after it (without a trailing "/") of a URL.
std::pair<std::string, std::string> originAndPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  // The search starts past "://", so its own slashes are not taken for the path. Without a scheme,
  // or without a slash after the authority, `slash` is npos: the whole text becomes the origin and
  // the path stays empty.
  const std::size_t slash =
      scheme == std::string_view::npos ? std::string_view::npos : url.find('/', scheme + 3);
  std::string origin(url.substr(0, slash));
  std::string path(slash == std::string_view::npos ? "" : url.substr(slash));
  // A path of "/" alone ends up empty, which is what the constructor tests for when it builds the
  // discovery URLs; "/a//" becomes "/a".
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return {std::move(origin), std::move(path)};
}

/// The max-age of a Cache-Control value, bounded; the default without one.
std::int64_t keysSeconds(std::string_view cacheControl) {
  std::int64_t seconds = kDefaultKeysSeconds;
  const std::size_t at = cacheControl.find("max-age=");
  if (at != std::string_view::npos) {
    // 8 is the length of "max-age=". If no number follows, or it overflows, the default of 3600
    // stays; a max-age of 0 is raised to 60 and one of 100000 cut to 86400.
    const std::string_view digits = cacheControl.substr(at + 8);
    std::int64_t n = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc())
      seconds = n;
  }
  return std::clamp(seconds, kLeastKeysSeconds, kMostKeysSeconds);
}

// Joins with single spaces, the form a scope list has in a challenge; an empty list gives an empty
// text.
std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words)
    text.append(text.empty() ? "" : " ").append(w);
  return text;
}

/// A subject as the logs may show it: visible ASCII up to 64 characters, else its digest.
std::string shownSubject(std::string_view subject) {
  const bool plain = !subject.empty() && subject.size() <= 64 &&
                     std::all_of(subject.begin(), subject.end(), [](char c) {
                       // Quotes and backslashes are excluded too, so a subject cannot end a quoted
                       // log field early. Bytes above 0x7F fail whether char is signed (negative)
                       // or not. An empty subject or one of 65 characters is shown as its digest.
                       return c > 0x20 && c < 0x7F && c != '"' && c != '\\';
                     });
  return plain ? std::string(subject) : "sub-" + digestName(subject, 12);
}

/// Whole seconds of `left`, at least 1: a Retry-After.
unsigned secondsUntil(Clock::Duration left) {
  // Rounded up, so a client that waits as told does not come back early: 1.2 s gives 2. A wait
  // already over still gives 1, and the upper bound is one hour.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return static_cast<unsigned>(std::clamp<std::int64_t>(seconds, 1, 3600));
}

/// The milliseconds of `left`, folded into a wait's `timeoutMs` (-1: none yet).
void tighten(int &timeoutMs, Clock::Duration left) {
  // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would spin
  // until the moment came.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A moment already past gives 0, a poll that returns at once. The cap of one day, 86400000 ms,
  // fits an int.
  const int leftMs =
      static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::int64_t{24} * 3600 * 1000));
  timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
}

} // namespace

// One request from send() to fetched(). It lives behind a unique_ptr, so the request the client
// refers to keeps its address when `fetches_` grows or the pointer is moved.
struct OAuthGate::Fetch {
  enum class Kind { Metadata, Keys, Introspection };
  explicit Fetch(Kind k) : kind(k) {}

  Kind kind;
  service::HTTPRequest request;
  // Set by send(); advance() finds the Fetch of a finished request by it.
  service::ParallelHTTP::Ticket ticket = 0;
  TokenSet::Digest digest{}; ///< the token an introspection is about
};

// Prepares all that depends on the settings alone and sends nothing; the first request goes out
// with start() or with a token that needs the issuer.
OAuthGate::OAuthGate(const config::OAuthSettings &settings, const service::HTTPSettings &service,
                     core::CallLog &log, const Clock &clock, OAuthLimits limits)
    : settings_(settings), log_(log), clock_(clock), limits_(limits), vouched_(limits.maxVouched),
      refused_(limits.maxRefused),
      introspections_(limits.introspectionsPerSecond, limits.introspectionsPerSecondPerAddress),
      http_(service), client_(http_) {
  // These change the gate's own copy of the service settings, not the caller's.
  http_.timeout = limits.issuerTimeout;
  http_.timeoutSetting = kIssuerTimeoutName;
  http_.maxBody = kMaxIssuerAnswer;
  rules_.issuer = settings.issuer;
  rules_.resource = settings.resource;
  rules_.scopes = settings.scopes;
  auto [resourceOrigin, resourcePath] = originAndPath(settings.resource);
  resourcePath_ = resourcePath;
  // The well-known part goes between origin and path: a resource path of "/mcp" gives
  // "/.well-known/oauth-protected-resource/mcp", the second path isMetadataPath() accepts.
  metadataURL_ = resourceOrigin + "/.well-known/oauth-protected-resource" + resourcePath;
  // Composed once, since the settings it is made from are fixed; metadata() hands out this same
  // text each time. Without configured scopes the "scopes_supported" member is left out rather
  // than written empty.
  metadata_ = json::composed([&](json::Writer &w) {
    w.beginObject();
    w.key("resource");
    w.string(settings.resource);
    w.key("authorization_servers");
    w.beginArray();
    w.string(settings.issuer);
    w.endArray();
    if (!settings.scopes.empty()) {
      w.key("scopes_supported");
      w.beginArray();
      for (const std::string &scope : settings.scopes)
        w.string(scope);
      w.endArray();
    }
    w.key("bearer_methods_supported");
    w.beginArray();
    w.string("header");
    w.endArray();
    w.endObject();
  });
  // RFC 8414's well-known place (inserted before the issuer's path), then OpenID discovery's
  // (inserted, then appended, as issuers differ).
  const auto [origin, path] = originAndPath(settings.issuer);
  discoveryURLs_.push_back(origin + "/.well-known/oauth-authorization-server" + path);
  // For an issuer path of "/t" this is "/.well-known/openid-configuration/t", and the next one
  // "/t/.well-known/openid-configuration". Without a path both would be the same URL, so it is
  // listed once. fetched() tries the list in this order.
  if (!path.empty()) discoveryURLs_.push_back(origin + "/.well-known/openid-configuration" + path);
  discoveryURLs_.push_back(origin + path + "/.well-known/openid-configuration");
}

// Defined here because Fetch is only declared in the header, and destroying the unique_ptrs in
// `fetches_` needs the complete type.
OAuthGate::~OAuthGate() = default;

void OAuthGate::start() {
  discover();
}

bool OAuthGate::isMetadataPath(std::string_view path) const {
  constexpr std::string_view kBase = "/.well-known/oauth-protected-resource";
  // The second substr runs only once the prefix has matched; on a path shorter than kBase it would
  // throw.
  return path == kBase ||
         (path.substr(0, kBase.size()) == kBase && path.substr(kBase.size()) == resourcePath_);
}

std::string OAuthGate::challenge(bool tokenSent) const {
  std::string value = "Bearer ";
  // A request that brought no token gets no error code, only the pointer to the metadata that
  // tells it where to sign in.
  if (tokenSent) value += "error=\"invalid_token\", ";
  value += "resource_metadata=\"" + metadataURL_ + "\"";
  if (!rules_.scopes.empty()) value += ", scope=\"" + joined(rules_.scopes) + "\"";
  return value;
}

std::string OAuthGate::scopeChallenge(std::string_view more) const {
  // `more` is added only when the configured scopes lack it: with "a b" configured, "c" gives "a b
  // c" and "a" gives "a b".
  std::string scopes = joined(rules_.scopes);
  if (!more.empty() &&
      std::find(rules_.scopes.begin(), rules_.scopes.end(), more) == rules_.scopes.end())
    scopes.append(scopes.empty() ? "" : " ").append(more);
  return "Bearer error=\"insufficient_scope\", scope=\"" + scopes + "\", resource_metadata=\"" +
         metadataURL_ + "\"";
}

int OAuthGate::watch(std::vector<pollfd> &watched) {
  int timeoutMs = client_.watch(watched);
  // Without this the poll could sleep past the retry. While a fetch is under way the retry does
  // not count, as retryWhenDue() would not act on it either.
  if (!fetching_ && retryAt_) tighten(timeoutMs, *retryAt_ - clock_.now());
  return timeoutMs;
}

void OAuthGate::advance(std::span<const pollfd> polled, bool failed) {
  if (failed) client_.failAll(Error("cannot wait for the issuer's answers"));
  client_.advance(polled, finished_);
  for (service::ParallelHTTP::Finished &f : finished_) {
    const auto it = std::find_if(fetches_.begin(), fetches_.end(),
                                 [&f](const auto &fetch) { return fetch->ticket == f.ticket; });
    if (it == fetches_.end()) continue;
    // Taken out of the list before fetched() runs, since that may send the next request, and the
    // push_back in send() would invalidate `it`.
    const std::unique_ptr<Fetch> fetch = std::move(*it);
    fetches_.erase(it);
    fetched(*fetch, std::move(f.result));
  }
  finished_.clear();
  retryWhenDue();
}

void OAuthGate::retryWhenDue() {
  // An empty `retryAt_` means no retry is planned: nothing failed, or an attempt has already
  // replaced it.
  if (fetching_ || !retryAt_ || clock_.now() < *retryAt_) return;
  retryAt_.reset();
  // A known `jwksURI_` survives a failed key fetch, so the retry goes straight to the keys and
  // does not repeat discovery.
  if (jwksURI_.empty())
    discover();
  else
    fetchKeys();
}

void OAuthGate::discover() {
  fetching_ = true;
  // `discoveryStep_` must be below the size of the list: fetched() checks that when it moves the
  // step on, and failed() sets it back to 0.
  send(std::make_unique<Fetch>(Fetch::Kind::Metadata), discoveryURLs_[discoveryStep_]);
}

// Needs `jwksURI_` set. Raising `fetching_` here keeps decide() and retryWhenDue() from starting a
// second fetch beside this one.
void OAuthGate::fetchKeys() {
  fetching_ = true;
  keysFetched_ = clock_.now(); // an attempt counts for the refresh limit, whatever it gives
  send(std::make_unique<Fetch>(Fetch::Kind::Keys), jwksURI_);
}

void OAuthGate::send(std::unique_ptr<Fetch> fetch, const std::string &url) {
  service::HTTPRequest &request = fetch->request;
  // introspect() sets POST beforehand; metadata and keys leave the method empty.
  if (request.method.empty()) request.method = "GET";
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  // A token or the client secret must not follow a redirect elsewhere, nor may keys or
  // metadata come from another host than the one trusted for them.
  request.redirects = service::HTTPRequest::Redirects::SameOrigin;
  fetch->ticket = client_.start(request);
  fetches_.push_back(std::move(fetch));
}

core::OAuthNow OAuthGate::health() const {
  core::OAuthNow now = counts_;
  now.keysHeld = keys_.has_value();
  // Counted from when the held set came, so a failed refresh does not make the keys look younger.
  if (keys_) now.keysAgeSeconds = std::chrono::duration<double>(clock_.now() - keysGot_).count();
  return now;
}

void OAuthGate::failed(const std::string &what) {
  if (failures_++ == 0) failingSince_ = clock_.now();
  fetching_ = false;
  discoveryStep_ = 0;
  // With the default limit, failures in a row wait 1, 2, 4, 8, 16, 32, 60 and then 60 s again. The
  // lower bound of 1 s is what gets the doubling off zero.
  backoff_ = std::min(limits_.mostBackoff, std::max(std::chrono::seconds(1), backoff_ * 2));
  retryAt_ = clock_.now() + backoff_;
  log_.note("oauth: " + what + "; trying again in " + std::to_string(backoff_.count()) + " s");
}

void OAuthGate::fetched(Fetch &done, service::HTTPResult result) {
  // Raised for failures too, so that a pending token is judged again and hears a 503 instead of
  // waiting on.
  ++generation_;
  const bool answered = result && result->status == 200;
  // A view into `result`, valid only within this call.
  const std::string_view body =
      answered ? std::string_view(result->body.data(), result->body.size()) : std::string_view();
  // Empty after a 200, so the messages below then blame the content of the answer and not the
  // transfer.
  const std::string why = !result    ? result.error().message()
                          : answered ? std::string()
                                     : "HTTP " + std::to_string(result->status);
  switch (done.kind) {
  case Fetch::Kind::Metadata: {
    Expected<json::Value> doc = answered ? json::parse(body) : Expected<json::Value>(Error(why));
    const bool isObject = doc && doc->kind() == json::Value::Kind::Object;
    const std::string *issuer = isObject ? json::stringMember(doc->asObject(), "issuer") : nullptr;
    const std::string *jwks = isObject ? json::stringMember(doc->asObject(), "jwks_uri") : nullptr;
    // The issuer must equal the configured one character for character, a trailing "/" included;
    // otherwise a document about another issuer could name the keys tokens are judged by.
    if (!issuer || *issuer != settings_.issuer || !jwks || !service::isHTTPSOrLoopbackURL(*jwks)) {
      // `fetching_` stays true from one URL to the next. A failure is counted, and the backoff
      // begun, only once the last URL has failed too.
      if (++discoveryStep_ < discoveryURLs_.size()) return discover();
      ++counts_.metadataFailed;
      return failed("no usable authorization server metadata at " + settings_.issuer +
                    (why.empty() ? " (its issuer or jwks_uri does not fit)" : " (" + why + ")"));
    }
    ++counts_.metadataOk;
    jwksURI_ = *jwks;
    // The endpoint is optional: without a usable one JWTs are still judged, and decide() refuses
    // opaque tokens as malformed.
    if (const std::string *introspection =
            json::stringMember(doc->asObject(), "introspection_endpoint");
        introspection && service::isHTTPSOrLoopbackURL(*introspection))
      introspectionURI_ = *introspection;
    if (settings_.introspection && introspectionURI_.empty())
      log_.note("oauth: the issuer's metadata names no introspection endpoint");
    return fetchKeys();
  }
  case Fetch::Kind::Keys: {
    Expected<KeySet> keys = answered ? KeySet::parse(body) : Expected<KeySet>(Error(why));
    if (!keys) {
      ++counts_.keysFailed;
      if (keys_) { // the keys held so far stay in use, and are asked for again in a while
        if (failures_++ == 0) failingSince_ = clock_.now();
        fetching_ = false;
        // No backoff here: `retryAt_` is left alone, and the first JWT that decide() sees after
        // this moment (30 s by default) starts the next refresh.
        keysStale_ = clock_.now() + limits_.refreshInterval;
        log_.note("oauth: cannot refresh the issuer's keys: " + keys.error().message());
        return;
      }
      return failed("cannot read the issuer's keys: " + keys.error().message());
    }
    ++counts_.keysOk;
    fetching_ = false;
    // The next run of failures starts again from a wait of 1 s.
    backoff_ = std::chrono::seconds(0);
    keys_ = std::move(*keys);
    keysGot_ = clock_.now();
    // A key may have left the set: every token it vouched for is judged afresh against the new
    // one. The refusals of introspection owe nothing to the keys and stay.
    vouched_.clear();
    const std::int64_t keptFor = keysSeconds(result->cacheControl);
    // Passing this moment does not drop the keys; it only makes decide() fetch new ones while the
    // old still serve.
    keysStale_ = clock_.now() + std::chrono::seconds(keptFor);
    // After failures, the operator who read them hears that the issuer answers again.
    if (failures_ > 0) {
      const auto failing =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - failingSince_);
      log_.note("oauth: the issuer answers again after " + std::to_string(failures_) +
                (failures_ == 1 ? " failed attempt" : " failed attempts") + " over " +
                std::to_string(failing.count()) + " s: its keys are held, kept for " +
                std::to_string(keptFor) +
                " s (the keys' Cache-Control max-age, within 60 s to 86400 s)");
      failures_ = 0;
    }
    return;
  }
  case Fetch::Kind::Introspection: {
    Expected<json::Value> doc = answered ? json::parse(body) : Expected<json::Value>(Error(why));
    if (!doc || doc->kind() != json::Value::Kind::Object) {
      ++counts_.introspectionsFailed;
      log_.note("oauth: introspection failed: " + (why.empty() ? "not a JSON object" : why));
      // Remembering the 503 for 5 s gives the pending request an answer to find; without it,
      // judgeAgain() would start another introspection at once.
      return remember(
          done.digest,
          unavailable("issuer", static_cast<unsigned>(kIntrospectionFailureTime.count())),
          kIntrospectionFailureTime);
    }
    ++counts_.introspectionsOk;
    // A missing "active", one that is not a boolean, and false all count as not active.
    if (const auto active = doc->asObject().find("active");
        active == doc->asObject().end() || active->second.kind() != json::Value::Kind::Bool ||
        !active->second.asBool())
      return remember(done.digest, unauthorized("inactive"), kInactiveTime);
    const std::int64_t now = epochSeconds();
    const TokenVerdict check = checkClaims(body, rules_, now, false);
    // An active token refused for its claims is remembered as one not active is; one that
    // passed until its "exp", and at least a moment: the request held for it must find the
    // answer, or it would be asked about again and again.
    const bool refused = check.refusal != Refusal::None && check.refusal != Refusal::Scope;
    // An "exp" 300 s ahead gives 300 s; one reached or passed gives 1 s.
    const Clock::Duration life =
        refused ? Clock::Duration(kInactiveTime)
                : std::max<Clock::Duration>(std::chrono::seconds(check.grant.expires - now), 1s);
    return remember(done.digest, fromCheck(check), life);
  }
  }
}

void OAuthGate::remember(const TokenSet::Digest &digest, const Answer &answer,
                         Clock::Duration life) {
  const Clock::TimePoint now = clock_.now();
  // The status alone picks the memory: a Caller or a 403 goes to `vouched_`, which a new key set
  // clears; a 401 or 503 goes to `refused_`, which it leaves as it is.
  const auto *refusal = std::get_if<Refused>(&answer);
  // Let in, or short of a scope: a token the issuer vouched for. A flood of tokens nobody
  // issued fills only the other memory.
  if (!refusal || refusal->status == 403)
    vouched_.keep(digest, answer, now + life, now);
  else
    refused_.keep(digest, answer, now + life, now);
}

OAuthGate::Refused OAuthGate::unauthorized(std::string reason) const {
  // The reason is kept apart for the access line; the message the client reads is just
  // "Unauthorized", with a challenge that names invalid_token.
  return {401, std::move(reason), challenge(true), 0, "Unauthorized", {}};
}

OAuthGate::Refused OAuthGate::unavailable(std::string reason, unsigned retryAfter) const {
  // Only the reason "issuer" says the server cannot be reached; introspection-busy and
  // introspection-rate get the other text. No challenge is set, since the token itself was not
  // found wanting.
  std::string message =
      reason == "issuer"
          ? "The authorization server cannot be reached to judge the token; retry after "
          : "The authorization server is asked about too many tokens now; retry after ";
  message += std::to_string(retryAfter) + " s";
  return {503, std::move(reason), {}, retryAfter, std::move(message), {}};
}

OAuthGate::Answer OAuthGate::fromCheck(const TokenVerdict &check) const {
  if (check.refusal == Refusal::None)
    return Caller{shownSubject(check.grant.subject), check.grant.clientId, check.grant.scopes};
  if (check.refusal == Refusal::Scope)
    return Refused{403,
                   "scope",
                   scopeChallenge(),
                   0,
                   "Forbidden: the token lacks a scope needed",
                   shownSubject(check.grant.subject)};
  return unauthorized(std::string(wordOf(check.refusal)));
}

OAuthGate::Judgement OAuthGate::asJudgement(const Answer &answer) {
  if (const auto *caller = std::get_if<Caller>(&answer)) return *caller;
  // An Answer is never pending, so what is not a Caller must be a Refused and this get cannot
  // throw.
  return std::get<Refused>(answer);
}

OAuthGate::Judgement OAuthGate::judge(std::string_view token, std::string_view address) {
  Pending pending;
  pending.digest_ = TokenSet::digestOf(token);
  const Clock::TimePoint now = clock_.now();
  // Both memories come before any decoding, so a known token costs one hash and the lookups.
  if (const Answer *known = vouched_.find(pending.digest_, now)) return asJudgement(*known);
  if (const Answer *known = refused_.find(pending.digest_, now)) return asJudgement(*known);
  // Two dots make the three parts of a signed JWT; a token with any other count is taken as
  // opaque.
  if (std::count(token.begin(), token.end(), '.') == 2) {
    pending.jwt_ = JWT::decode(token);
    if (!pending.jwt_) return unauthorized("malformed");
  } else {
    if (!settings_.introspection) return unauthorized("malformed");
    // Copied into the Pending, because the views given may be gone when the token is judged again.
    pending.opaque_ = token;
    pending.address_ = address;
  }
  return decide(std::move(pending));
}

OAuthGate::Judgement OAuthGate::judgeAgain(Pending pending) {
  const Clock::TimePoint now = clock_.now();
  // An introspection's verdict reaches its token only through these memories, where fetched() left
  // it. A JWT that waited for keys usually finds nothing here and goes on to decide().
  if (const Answer *known = vouched_.find(pending.digest_, now)) return asJudgement(*known);
  if (const Answer *known = refused_.find(pending.digest_, now)) return asJudgement(*known);
  return decide(std::move(pending));
}

OAuthGate::Judgement OAuthGate::decide(Pending pending) {
  const bool isJWT = pending.jwt_.has_value();
  const Clock::TimePoint now = clock_.now();
  // What has to be known depends on the token: a JWT needs the keys, an opaque one the
  // introspection endpoint.
  const bool known = isJWT ? keys_.has_value() : !introspectionURI_.empty();
  if (!known) {
    // A set `jwksURI_` means the metadata has been read, so waiting longer would not bring an
    // endpoint.
    if (!jwksURI_.empty() && !isJWT)
      return unauthorized("malformed"); // the issuer has no introspection endpoint
    pending.awaits_ = Pending::Awaits::Keys;
    if (fetching_) return pending;
    // During the backoff tokens start no fetch; with 3.4 s left the client is told 4.
    if (retryAt_ && now < *retryAt_) return unavailable("issuer", secondsUntil(*retryAt_ - now));
    // The backoff is over but retryWhenDue() has not run yet: this token starts the attempt, and
    // the cleared timer keeps it from being made twice.
    retryAt_.reset();
    if (jwksURI_.empty())
      discover();
    else
      fetchKeys();
    return pending;
  }
  if (!isJWT) return introspect(std::move(pending));
  if (!fetching_ && now >= keysStale_) fetchKeys(); // in the background
  const std::string_view kid = pending.jwt_->keyId();
  // The issuer may have changed its keys since the last fetch, so an unknown id waits for a fresh
  // set before it is refused. A token without a key id goes straight to verify().
  if (!kid.empty() && !keys_->holds(kid)) {
    pending.awaits_ = Pending::Awaits::Keys;
    if (fetching_) return pending;
    // With the default 30 s, an attempt 12 s ago means a refusal now and one 31 s ago a new fetch.
    // A default fetch lasts at most 10 s, so a token judged again promptly with its key still
    // missing ends in the 401 below.
    if (now - keysFetched_ >= limits_.refreshInterval) {
      fetchKeys();
      return pending;
    }
    return unauthorized("unknown-key");
  }
  const std::int64_t epoch = epochSeconds();
  const TokenVerdict check = TokenCheck::verify(*pending.jwt_, *keys_, rules_, epoch);
  // A pass or a missing scope is kept until "exp", 300 s for one 300 s ahead, unless a new key set
  // clears it sooner. Every other refusal is worked out afresh each time.
  Answer answer = fromCheck(check);
  // A bad signature is not remembered: forged tokens cost a check each, never memory.
  if (check.refusal == Refusal::None || check.refusal == Refusal::Scope)
    remember(pending.digest_, answer, std::chrono::seconds(check.grant.expires - epoch));
  return asJudgement(answer);
}

OAuthGate::Judgement OAuthGate::introspect(Pending pending) {
  pending.awaits_ = Pending::Awaits::Introspection;
  // Requests with the same token share one introspection: the later ones wait as well and find the
  // remembered answer by digest.
  const bool underWay = std::any_of(fetches_.begin(), fetches_.end(), [&](const auto &f) {
    return f->kind == Fetch::Kind::Introspection && f->digest == pending.digest_;
  });
  if (underWay) return pending;
  // Counts introspections alone, so a metadata or key fetch in `fetches_` takes no place from
  // them.
  const auto introspections = std::count_if(fetches_.begin(), fetches_.end(), [](const auto &f) {
    return f->kind == Fetch::Kind::Introspection;
  });
  // By default 64 may run and the next token hears 503. This comes before the rate bound, so a
  // token turned away here takes nothing from its address's share.
  if (static_cast<std::size_t>(introspections) >= limits_.maxIntrospections)
    return unavailable("introspection-busy", 1);
  // take() returns how long to wait; zero means the introspection may start now.
  if (const Clock::Duration wait = introspections_.take(pending.address_, clock_.now());
      wait > Clock::Duration::zero())
    return unavailable("introspection-rate", secondsUntil(wait));
  auto fetch = std::make_unique<Fetch>(Fetch::Kind::Introspection);
  fetch->digest = pending.digest_;
  fetch->request.method = "POST";
  // Escaped, so that characters such as "&" in the token cannot add or change form fields.
  fetch->request.body =
      "token=" + service::queryEscape(pending.opaque_) + "&token_type_hint=access_token";
  fetch->request.bodyHeaders.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Id and secret are each escaped before the ":" joins them, as OAuth asks of client credentials
  // sent by Basic authentication.
  const std::string credentials =
      service::queryEscape(settings_.clientId) + ":" + service::queryEscape(settings_.clientSecret);
  fetch->request.originHeaders.push_back(
      {"Authorization", "Basic " + base64::encode(credentials, base64::Alphabet::Standard,
                                                  base64::Padding::Required)});
  send(std::move(fetch), introspectionURI_);
  // The verdict comes later: fetched() remembers it under the digest, and judgeAgain() picks it
  // up.
  return pending;
}

} // namespace lumaquist::http
