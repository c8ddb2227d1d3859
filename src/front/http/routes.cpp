#include "front/http/routes.h"

#include "base/text.h"
#include "front/http/auth/oauth.h"
#include "front/http/mcp_handler.h"

#include <algorithm>

namespace lumaquist::http {

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

/// True when `method` is one of the row's.
bool allows(const Route &route, std::string_view method) {
  bool found = false;
  forEachListEntry(route.methods, [&](std::string_view listed) {
    found = found || listed == method;
    return !found;
  });
  return found;
}

/// A browser's preflight from a listed origin: what it may send.
Reply preflight(bool sessionHeader) {
  Reply reply = document(kNoContent, "", "");
  reply.headers = {{"Access-Control-Allow-Methods", "POST"},
                   {"Access-Control-Allow-Headers",
                    sessionHeader
                        ? "authorization, content-type, accept, mcp-protocol-version, mcp-method, "
                          "mcp-name, x-request-id, mcp-session-id"
                        : "authorization, content-type, accept, mcp-protocol-version, mcp-method, "
                          "mcp-name, x-request-id"},
                   {"Access-Control-Max-Age", "600"}};
  return reply;
}

} // namespace

std::vector<Route> mainRoutes(const config::RemoteSettings &remote, bool views) {
  std::vector<Route> rows = {
      {.path = "/mcp",
       .methods = "POST",
       .contentType = kJSONType,
       .auth = RouteAuth::Caller,
       .handler = Handler::MCP,
       .cors = true,
       .framing = true,
       .sessionHeader = views},
      {.path = "/healthz",
       .methods = "GET, HEAD",
       .contentType = "text/plain",
       .handler = Handler::Health},
      {.path = "/livez",
       .methods = "GET, HEAD",
       .contentType = "text/plain",
       .handler = Handler::Live},
      {.path = "/readyz",
       .methods = "GET, HEAD",
       .contentType = "text/plain",
       .handler = Handler::Ready},
      {.path = "/metrics",
       .methods = "GET, HEAD",
       .contentType = kMetricsType,
       .auth = RouteAuth::CallerNow,
       .handler = Handler::Metrics},
  };
  // A service key is any bearer at all, checked by the service only when a tool is called: it
  // proves nothing, so the main listener serves no metrics for one.
  if (remote.auth == config::HTTPAuth::ServiceKey)
    rows.back() = {.path = "/metrics",
                   .handler = Handler::NotServed,
                   .notServed = "Not Found: in service-key mode /metrics is served only at "
                                "LUMAQUIST_HTTP_METRICS_LISTEN"};
  if (remote.auth == config::HTTPAuth::OAuth)
    rows.push_back({.path = "",
                    .methods = "GET, HEAD",
                    .contentType = kJSONType,
                    .handler = Handler::Metadata});
  return rows;
}

std::vector<Route> metricsRoutes() {
  return {{.path = "/metrics",
           .methods = "GET, HEAD",
           .contentType = kMetricsType,
           .auth = RouteAuth::CallerNow,
           .handler = Handler::Metrics}};
}

std::string_view routeLabel(const Route &route) {
  return route.path.empty() ? "/.well-known/oauth-protected-resource" : route.path;
}

const Route *Routes::find(std::string_view path) const {
  for (const Route &row : rows_)
    if (row.path.empty() ? oauth_ && oauth_->isMetadataPath(path) : row.path == path) return &row;
  return nullptr;
}

HeadVerdict Routes::judgeHead(const RequestHead &head) const {
  HeadVerdict verdict;
  const Route *row = find(head.path);
  verdict.route = row;
  if (!row) {
    verdict.reply = refusal(kNotFound, std::string(notFound_));
    return verdict;
  }
  if (row->handler == Handler::NotServed) {
    verdict.reply = refusal(kNotFound, std::string(row->notServed));
    return verdict;
  }
  bool listedOrigin = false;
  if (row->cors && head.origin) {
    // A browser page on a listed origin may read the answers (CORS); its preflight needs no
    // token, since browsers send none with it.
    listedOrigin = std::find(remote_.origins.begin(), remote_.origins.end(), *head.origin) !=
                   remote_.origins.end();
    if (listedOrigin) verdict.corsOrigin = *head.origin;
    if (head.method == "OPTIONS") {
      if (!listedOrigin) {
        verdict.judgement.reason = "origin";
        verdict.reply = refusal(kForbidden, "Origin not allowed");
      } else {
        verdict.reply = preflight(row->sessionHeader);
      }
      return verdict;
    }
  }
  if (!allows(*row, head.method)) {
    verdict.reply = refusal(kMethodNotAllowed, "");
    verdict.reply->headers.emplace_back("Allow", row->methods);
    return verdict;
  }
  // A body framed two ways is read one way here and maybe another by a proxy in front: the
  // request is refused and its connection closed.
  if (row->framing && !head.framing.conflict.empty()) {
    verdict.reply = refusal(kBadRequest, head.framing.conflict);
    verdict.reply->close = true;
    return verdict;
  }
  if (row->auth != RouteAuth::None) {
    verdict.judgement = auth_.judge(head);
    if (verdict.judgement.kind == Judgement::Kind::Refusal) {
      verdict.reply = verdict.judgement.refusal;
      return verdict;
    }
    if (verdict.judgement.kind == Judgement::Kind::Pending && row->auth == RouteAuth::CallerNow) {
      // A scrape is never held: a token the gate cannot judge yet is refused for now.
      verdict.reply = refusal(kServiceUnavailable, "retry after 1 s", 1);
      return verdict;
    }
  }
  switch (row->handler) {
  case Handler::Health:
    verdict.reply = server_.drain.draining()
                        ? document(kServiceUnavailable, row->contentType, "draining\n")
                        : document(kOK, row->contentType, "ok\n");
    break;
  case Handler::Live:
    verdict.reply = document(kOK, row->contentType, "ok\n");
    break;
  case Handler::Ready: {
    const std::string why = server_.notReady ? server_.notReady() : std::string();
    verdict.reply = why.empty() ? document(kOK, row->contentType, "ok\n")
                                : document(kServiceUnavailable, row->contentType, why + "\n");
    break;
  }
  case Handler::Metrics:
    verdict.reply = document(kOK, row->contentType, server_.metricsText());
    break;
  case Handler::Metadata:
    // Any page may read it: hosts in the browser find where to sign in here.
    verdict.reply = document(kOK, row->contentType, oauth_->metadata());
    verdict.reply->headers = {{"Cache-Control", "public, max-age=3600"},
                              {"Access-Control-Allow-Origin", "*"}};
    break;
  case Handler::MCP:
    verdict.reply = checkMCPHead(head, remote_, listedOrigin, verdict.judgement.reason);
    break;
  case Handler::NotServed:
    break;
  }
  return verdict;
}

} // namespace lumaquist::http
