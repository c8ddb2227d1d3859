// The concurrent loop, switched on by LUMAQUIST_PARALLEL_CALLS: tool calls run side by side
// while every other message is answered at once.
#pragma once

#include "core/dispatch.h"

#include <cstddef>

namespace lumaquist::stdio {

/// The most calls that may wait for a place before standard input stops being read: the pipe
/// then pushes back on the host, and memory stays bounded.
inline constexpr std::size_t kMaxWaitingCalls = 1024;

/// Serves standard input and output like runStdio, but with up to `maxInFlight` tool calls'
/// requests in flight at once, on one thread:
/// - lines are read and decoded as they arrive; everything that needs no service request
///   (pings, initialize, tools/list, unknown methods, parse errors, calls that fail their
///   checks) is answered at once;
/// - a call that needs a request starts at once when fewer than `maxInFlight` are in flight,
///   and otherwise waits its turn in arrival order; its time limit counts from when it was
///   read, so a call still waiting when it runs out is answered with the time-limit error;
/// - each answer goes out, whole, as soon as it is complete, so answers may leave in any order;
/// - "notifications/cancelled" ends the waiting or running call whose id is its
///   params.requestId (ids compare as JSON values): its transfer is aborted and it gets no
///   answer;
/// - at end of input, a read failure or a line too long, the calls already read still run to
///   their answers before it returns.
void runStdioConcurrently(const core::Context &context, std::size_t maxInFlight);

} // namespace lumaquist::stdio
