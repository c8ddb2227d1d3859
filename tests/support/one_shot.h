// The one-call forms of what the server does in steps, for tests that want one result: a
// request prepared and sent at once, a tool call run to its body, a gzip text inflated whole,
// a text quoted as a JSON string.
#pragma once

#include "base/buffer.h"
#include "base/error.h"
#include "service/api_client.h"
#include "json/value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaquist::test {

/// The service client's GET of baseURL + path with `query`, sent at once: its body or error.
Expected<Buffer> Get(const service::APIClient &client, std::string_view path,
                     const service::Query &query);
/// The service client's POST of `body` to baseURL + path, sent at once.
Expected<Buffer> Post(const service::APIClient &client, std::string_view path,
                      const json::RawJSON &body);

/// One tool of the whole catalogue: its checks, then its request sent at once. The service's
/// body, or the message the assistant would read after "Error: ".
Expected<Buffer> handleToolCall(const service::APIClient &client, std::string_view name,
                                const json::RawJSON &arguments);

/// A whole gzip text inflated, at most `limit` bytes of it; "gzip: ..." on failure.
Expected<Buffer> gunzip(std::string_view compressed, std::size_t limit);

/// `text` as a quoted JSON string, by the server's writing rules.
std::string quoted(std::string_view text);

} // namespace lumaquist::test
