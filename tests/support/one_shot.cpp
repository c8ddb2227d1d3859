/*
 * Chains the prepare and send steps of the service client, and the feed and finish steps of the
 * gzip decoder, into single calls. The first step to fail ends the chain, and its error is what
 * the caller gets.
 */
#include "support/one_shot.h"

#include "service/gzip.h"
#include "tools/calls.h"
#include "json/writer.h"

namespace lumaquist::test {

Expected<Buffer> Get(const service::APIClient &client, std::string_view path,
                     const service::Query &query) {
  Expected<service::HTTPRequest> request = client.prepareGet(path, query);
  // A request that cannot be prepared is never sent.
  if (!request) return request.error();
  return client.send(*request);
}

Expected<Buffer> Post(const service::APIClient &client, std::string_view path,
                      const json::RawJSON &body) {
  Expected<service::HTTPRequest> request = client.preparePost(path, body);
  if (!request) return request.error();
  return client.send(*request);
}

Expected<Buffer> handleToolCall(const service::APIClient &client, std::string_view name,
                                const json::RawJSON &arguments) {
  // The prepared call owns the request, so it stays in scope until send returns.
  Expected<std::unique_ptr<tools::PreparedCall>> call =
      tools::prepareToolCall(client, {}, name, arguments);
  if (!call) return call.error();
  (*call)->request.observer = nullptr; // only the body is wanted here
  return client.send((*call)->request);
}

Expected<Buffer> gunzip(std::string_view compressed, std::size_t limit) {
  Buffer out;
  service::GzipDecoder decoder;
  service::GzipDecoder::Status status = decoder.feed(compressed, out, limit);
  // finish runs only after a clean feed, so an earlier failure keeps its own status. On failure,
  // bytes already inflated are dropped with the local buffer.
  if (status == service::GzipDecoder::Status::Ok) status = decoder.finish();
  if (status != service::GzipDecoder::Status::Ok) return gzipError(decoder, status);
  return out;
}

std::string quoted(std::string_view text) {
  return json::composed([&](json::Writer &w) { w.string(text); });
}

} // namespace lumaquist::test
