// The paths a listener serves, as a table: each row gives a path's methods (the Allow of a
// 405), whether it asks who calls, and its handler. Judging a request's head walks its row:
// route, CORS, method, framing, who calls, then the handler's own checks.
#pragma once

#include "config/settings.h"
#include "front/http/auth/auth.h"
#include "front/http/drain.h"
#include "front/http/head.h"
#include "front/http/reply.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaquist::http {

class OAuthGate;

/// What a route does with a request that passed its row.
enum class Handler {
  MCP,       ///< MCP's Streamable HTTP: the body's messages (mcp_handler.h)
  Health,    ///< "ok", or 503 "draining" once the drain began
  Live,      ///< "ok" while the process answers, draining too
  Ready,     ///< "ok" while it can serve calls, else 503 with why not
  Metrics,   ///< the Prometheus text
  Metadata,  ///< the OAuth protected-resource metadata
  NotServed, ///< a 404 that says where the path is served instead
};

/// Whether a route asks who calls.
enum class RouteAuth {
  None,      ///< anyone
  Caller,    ///< the listener's auth; a judgement pending on the issuer holds the request
  CallerNow, ///< the same, but never held: pending is 503 for now
};

/// One row of a listener's table.
struct Route {
  std::string_view path = {}; ///< "" for the OAuth metadata, whose paths the gate knows
  std::string_view methods = {};
  std::string_view contentType = {}; ///< of the handler's own answers
  RouteAuth auth = RouteAuth::None;
  Handler handler = Handler::NotServed;
  bool cors = false;    ///< browsers on LUMAQUIST_HTTP_ORIGINS may read it (preflight answered)
  bool framing = false; ///< a body framed two ways is refused
  /// Its preflight lets a page send Mcp-Session-Id (the host views' handshake, session_id.h).
  bool sessionHeader = false;
  std::string_view notServed = {}; ///< NotServed's message
};

/// True for the health checks' handlers, whose answers of 200 are logged only when asked.
constexpr bool isHealthCheck(Handler handler) {
  return handler == Handler::Health || handler == Handler::Live || handler == Handler::Ready;
}

/// What the handlers read of the running server: its drain (/healthz answers 503 once it
/// began), the /metrics text as it stands now, and why it cannot serve calls now ("" when it
/// can; /readyz).
struct ServerView {
  ServerView(const Drain &d, std::function<std::string()> metrics,
             std::function<std::string()> unready = {})
      : drain(d), metricsText(std::move(metrics)), notReady(std::move(unready)) {}
  const Drain &drain;
  std::function<std::string()> metricsText;
  std::function<std::string()> notReady;
};

/// What a request's head came to.
struct HeadVerdict {
  const Route *route = nullptr;
  std::optional<Reply> reply; ///< answered from the head; none: its body is read
  Judgement judgement;        ///< who calls (kind Caller or Pending) when the row asks
  std::string corsOrigin;     ///< its Origin, when listed and the row allows CORS
};

class Routes {
public:
  /// `auth` judges rows that ask who calls; `oauth` (may be null) serves the metadata row.
  Routes(std::vector<Route> rows, std::string_view notFound, const config::RemoteSettings &remote,
         Auth &auth, const OAuthGate *oauth, ServerView server)
      : rows_(std::move(rows)), notFound_(notFound), remote_(remote), auth_(auth), oauth_(oauth),
        server_(std::move(server)) {}

  /// Judges a request's head by its row.
  HeadVerdict judgeHead(const RequestHead &head) const;

  /// The row of `path`, if any.
  const Route *find(std::string_view path) const;

  Auth &auth() const { return auth_; }
  /// The OAuth gate, when the listener has one.
  const OAuthGate *oauth() const { return oauth_; }
  /// Its rows, as given.
  const std::vector<Route> &rows() const { return rows_; }

private:
  std::vector<Route> rows_;
  std::string_view notFound_;
  const config::RemoteSettings &remote_;
  Auth &auth_;
  const OAuthGate *oauth_;
  ServerView server_;
};

/// The route a row's answers are counted under in the metrics: its path, or the metadata's.
std::string_view routeLabel(const Route &route);

/// The main listener's rows (LUMAQUIST_HTTP_LISTEN): /mcp, /healthz, /livez, /readyz, /metrics (a
/// 404 in service-key mode, whose bearers prove nothing), and the OAuth metadata. With `views`
/// (LUMAQUIST_VIEWS), /mcp hands out and reads back session ids.
std::vector<Route> mainRoutes(const config::RemoteSettings &remote, bool views = false);
/// The metrics listener's one row (LUMAQUIST_HTTP_METRICS_LISTEN).
std::vector<Route> metricsRoutes();

} // namespace lumaquist::http
