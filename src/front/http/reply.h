// An HTTP answer as a value: built once by whoever decides it, then queued by the one writer
// (writer.h). Every refusal, "busy" and "out of memory" included, is built by refusal().
#pragma once

#include "core/messages.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaquist::http {

// The HTTP statuses the front answers with.
inline constexpr unsigned kOK = 200, kAccepted = 202, kNoContent = 204, kBadRequest = 400,
                          kUnauthorized = 401, kForbidden = 403, kNotFound = 404,
                          kMethodNotAllowed = 405, kNotAcceptable = 406, kContentTooLarge = 413,
                          kUnsupportedMediaType = 415, kTooManyRequests = 429,
                          kServiceUnavailable = 503;

/// The content type of every JSON answer and refusal.
inline constexpr std::string_view kJSONType = "application/json";

/// One answer to one request.
struct Reply {
  unsigned status = 0;
  std::string contentType; ///< sent only with a body
  std::string body;
  unsigned retryAfter = 0; ///< seconds; 0 for no Retry-After
  bool close = false;      ///< the answer ends its connection (a framing refusal, say)
  /// Header lines of the decider's own (Allow, WWW-Authenticate, CORS, Cache-Control).
  std::vector<std::pair<std::string, std::string>> headers;
  /// Why the front refused the request, for the metrics, where the status alone does not say
  /// ("busy", "quota"); empty otherwise.
  std::string_view refused;
};

/// An answer with `body` of `contentType` (none when `body` is empty).
Reply document(unsigned status, std::string_view contentType, std::string body);

/// A refusal: `status` with a JSON-RPC error without an id that says `message`; an empty
/// message gives an empty body.
Reply refusal(unsigned status, std::string message, unsigned retryAfter = 0);

/// 503 "Server busy: `why`; retry after N s", with Retry-After.
Reply busy(std::string_view why, unsigned retryAfter = 1);

/// 503 for a request that ran out of memory; an empty body when even that cannot be had.
Reply outOfMemory() noexcept;

/// A response as the body of an HTTP answer: its line without the line feed.
std::string bodyOf(const core::rpcResponse &response);

/// The body of a refusal: a JSON-RPC error without an id.
std::string errorBody(std::string message);

} // namespace lumaquist::http
