// Remote mode (LUMAQUIST_HTTP_LISTEN): the same tools over MCP's Streamable HTTP, stateless, on
// one thread that runs libmicrohttpd and libcurl's multi interface in one wait.
#pragma once

#include "rpc/dispatch.h"
#include "rpc/settings.h"

#include <cstddef>

namespace lumaquist::serve {

/// Serves POST /mcp and GET /healthz at `remote.listen` until SIGTERM or SIGINT, with up to
/// `maxInFlight` tool calls' requests in flight at once; SIGHUP reads the tokens file again.
/// Writes the URL it serves to standard error once bound, and an access line per request.
/// Returns the process's exit status: 0 after a drain, 1 when it could not start (the reason,
/// naming the variable, is on standard error).
int runHTTP(const rpc::Context &context, const rpc::RemoteSettings &remote,
            std::size_t maxInFlight);

} // namespace lumaquist::serve
