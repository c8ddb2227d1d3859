// Method dispatch: what to answer to one decoded request.
#pragma once

#include "rpc/messages.h"
#include "service/api_client.h"

namespace lumaquist::rpc {

/// Answers one request, taking it over (its id moves into the answer). A response with an empty
/// JSONRPC and neither result nor error means no answer. Writes nothing itself.
rpcResponse handleRequest(const service::APIClient &client, rpcRequest request);

} // namespace lumaquist::rpc
