#include "service/api_client.h"

#include "service/retry_after.h"

namespace lumaquist::service {

namespace {

/// True when `value` can go into a header line without ending it early.
bool isValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

APIClient::APIClient(std::string baseURL, std::string apiKey, HTTPClient httpClient)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), httpClient_(std::move(httpClient)) {
}

Expected<HTTPRequest> APIClient::authorized(HTTPRequest request) const {
  // A line break or NUL in the key would end the header early and let the rest of the key
  // inject headers of its own: such a key is never sent.
  if (!isValidHeaderValue(apiKey_))
    return wrap(kRequestFailed, Error("invalid header value for X-API-Key"));
  request.originHeaders.push_back({"X-API-Key", apiKey_});
  return request;
}

Expected<HTTPRequest> APIClient::prepareGet(std::string_view path, const Query &query) const {
  std::string joined = baseURL_;
  joined.append(path);
  Expected<std::string> url = withQuery(joined, query);
  if (!url) return url.error();
  return authorized({.method = "GET", .url = std::move(*url)});
}

Expected<HTTPRequest> APIClient::preparePost(std::string_view path,
                                             const json::RawJSON &body) const {
  std::string url = baseURL_;
  url.append(path);
  if (Expected<URLParts> parts = splitURL(url); !parts) return parts.error();
  return authorized({.method = "POST",
                     .url = std::move(url),
                     .body = body.text,
                     .bodyHeaders = {{"Content-Type", "application/json"}}});
}

Expected<Buffer> APIClient::send(const HTTPRequest &request) const {
  return answerOf(httpClient_.send(request));
}

Expected<Buffer> APIClient::answerOf(HTTPResult result) {
  if (!result) return result.error();
  if (result->status >= 400) {
    std::string message = "API error (HTTP ";
    message.append(std::to_string(result->status)).append("): ");
    message.append(result->body.view());
    // The service said when to try again: the assistant reads it at the end.
    if (result->retryAfter.count() > 0) message.append(retryAfterClause(result->retryAfter));
    return Error(std::move(message));
  }
  return std::move(result->body);
}

APIClient NewAPIClient(std::string baseURL, std::string apiKey, HTTPSettings settings) {
  return APIClient(std::move(baseURL), std::move(apiKey), HTTPClient(std::move(settings)));
}

} // namespace lumaquist::service
