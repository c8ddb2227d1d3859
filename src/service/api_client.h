// The client of the analytics service: authenticated GET and POST requests, and the mapping
// of their failures to the messages the assistant reads.
#pragma once

#include "base/error.h"
#include "service/http_client.h"
#include "service/url.h"
#include "json/value.h"

#include <string>
#include <string_view>

namespace lumaquist::service {

/// The one client of the analytics service, made at start-up and only read afterwards.
/// A request is prepared (its URL joined and checked, its headers set) and then sent, here one
/// at a time or by a ParallelHTTP beside others. Failures come back as errors with these
/// messages:
/// - a URL that does not parse: the parser's message;
/// - no final answer (connection, TLS, proxy, time limit, too many redirects, an API key that
///   can't be a header value, a request line and headers past kMaxRequestHeadBytes):
///   "request failed: ...";
/// - the answer's header block arrived but its body could not be read (cut short, time limit,
///   corrupt gzip, larger than kMaxBodyBytes decompressed, or refused by the body observer, out of
///   memory): "read response: ...";
/// - status 400 and above: "API error (HTTP <status>): <whole body>", and for a 429 or 503
///   with a valid Retry-After " (retry after <seconds> s)" after it.
class APIClient {
public:
  APIClient(std::string baseURL, std::string apiKey, HTTPClient httpClient);

  /// A GET of baseURL + path, with the non-empty `query` entries merged into the URL's own
  /// query. The path goes on the wire as joined: its escapes and dot segments stay as they are.
  Expected<HTTPRequest> prepareGet(std::string_view path, const Query &query) const;

  /// A POST of `body` (JSON already encoded by the writer) to baseURL + path, as
  /// "application/json" with its Content-Length.
  Expected<HTTPRequest> preparePost(std::string_view path, const json::RawJSON &body) const;

  /// Sends a prepared request and gives its answer's body.
  Expected<Buffer> send(const HTTPRequest &request) const;

  /// The body of an answer below status 400, or the error the assistant reads.
  static Expected<Buffer> answerOf(HTTPResult result);

  /// What every request shares: the time limit, proxies and body limit.
  const HTTPSettings &httpSettings() const { return httpClient_.settings(); }

private:
  /// Adds the key, or fails when it cannot be a header value.
  Expected<HTTPRequest> authorized(HTTPRequest request) const;

  std::string baseURL_;
  std::string apiKey_; ///< sent in the X-API-Key header only; never printed
  /// Holds the connection between calls, so using it changes it even when the client is const.
  mutable HTTPClient httpClient_;
};

/// Makes the client for `baseURL` (trailing "/" already removed) and `apiKey` (as read), with
/// the time limit, proxies, body limit and trusted authorities of `settings`.
APIClient NewAPIClient(std::string baseURL, std::string apiKey, HTTPSettings settings = {});

} // namespace lumaquist::service
