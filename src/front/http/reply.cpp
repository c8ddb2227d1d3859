/*
 * Builds HTTP answers as Reply values. Refusals share one chain: busy() and outOfMemory() call
 * refusal(), which turns a message into JSON through errorBody() and bodyOf() and passes it to
 * document(). Nothing here keeps state between calls.
 */
#include "front/http/reply.h"

#include <new>

namespace lumaquist::http {

namespace {

/// JSON-RPC's code for a request the transport refuses.
constexpr std::int64_t kInvalidRequest = -32600;

} // namespace

Reply document(unsigned status, std::string_view contentType, std::string body) {
  Reply reply;
  reply.status = status;
  if (!body.empty()) reply.contentType = contentType;
  reply.body = std::move(body);
  return reply;
}

Reply refusal(unsigned status, std::string message, unsigned retryAfter) {
  Reply reply = document(status, kJSONType, message.empty() ? "" : errorBody(std::move(message)));
  reply.retryAfter = retryAfter;
  return reply;
}

Reply busy(std::string_view why, unsigned retryAfter) {
  Reply reply = refusal(kServiceUnavailable,
                        "Server busy: " + std::string(why) + "; retry after " +
                            std::to_string(retryAfter) + " s",
                        retryAfter);
  reply.refused = "busy";
  return reply;
}

Reply outOfMemory() noexcept {
  Reply reply;
  // Set before the try, so that a throw below still leaves a 503 with Retry-After 1 and no body.
  reply.status = kServiceUnavailable;
  reply.retryAfter = 1;
  try {
    reply = refusal(kServiceUnavailable, "Server out of memory; retry after 1 s", 1);
  } catch (const std::bad_alloc &) {
    // An empty 503 says enough.
  }
  // Comes after the try because a successful assignment there replaces the whole reply; viewing a
  // literal allocates nothing.
  reply.refused = "busy";
  return reply;
}

std::string bodyOf(const core::rpcResponse &response) {
  std::string line = core::encodeResponse(response);
  // Calling pop_back() on an empty string is undefined, hence the check.
  if (!line.empty()) line.pop_back();
  return line;
}

std::string errorBody(std::string message) {
  return bodyOf({std::string(core::kJSONRPCVersion), std::nullopt, std::nullopt,
                 core::rpcError{kInvalidRequest, std::move(message), {}}, std::nullopt});
}

} // namespace lumaquist::http
