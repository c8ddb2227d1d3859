// Remote mode (LUMAQUIST_HTTP_LISTEN): the same tools over MCP's Streamable HTTP, stateless, on
// one thread that runs libmicrohttpd and the call runner in one wait.
#pragma once

#include "config/settings.h"
#include "core/call_log.h"
#include "core/dispatch.h"

#include <cstddef>

namespace lumaquist::http {

/// Serves POST /mcp, GET /healthz and GET /metrics at `remote.listen` (and /metrics alone at
/// `remote.metricsListen`, when set) until SIGTERM or SIGINT (a drain: see the README), with up
/// to `maxInFlight` tool calls' requests in flight at once; SIGHUP reads the tokens files and
/// the policy file again. Writes the URLs it serves to `log` once bound (the process's one log,
/// which also takes the call lines), then an access line per request. Returns the process's exit
/// status: 0 after a drain, 128 plus the signal's number when a second one ended the drain at once,
/// 1 when it could not start (the reason, naming the variable, is on standard error).
int runHTTP(const core::Context &context, const config::RemoteSettings &remote,
            std::size_t maxInFlight, core::CallLog &log);

} // namespace lumaquist::http
