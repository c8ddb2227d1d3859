// The line transport: JSON-RPC messages, one per line, on standard input and output.
#pragma once

#include "core/dispatch.h"
#include "core/messages.h"
#include "front/stdio/line_reader.h"
#include "service/api_client.h"
#include "json/output.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace lumaquist::stdio {

/// Serves standard input and output until input ends, a read fails or a line is too long,
/// answering one request at a time, in the order they arrive.
void runStdio(const core::Context &context);

/// The size of the pieces a long response line goes out in; a shorter line goes out whole,
/// with one write.
inline constexpr std::size_t kOutputPieceSize = std::size_t{256} << 10;

/// Response lines to a descriptor, through one buffer of kOutputPieceSize. Answers collect in
/// the buffer until flush(), which the loops call before anything that may wait (for input,
/// for the service): a burst of small requests then costs one write per buffer, not one per
/// answer, and no answer waits on the next request. A full buffer goes out by itself. A write
/// waits for a full non-blocking pipe; a failed one (the reader is gone) is ignored.
class ResponseWriter {
public:
  explicit ResponseWriter(int fd);
  void write(const core::rpcResponse &response) { writeResponse(out_, response); }
  void flush() { out_.flush(); }

private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  json::ChunkOut out_;
};

/// Ignores SIGPIPE (a closed reader is a failed write, not the end of the process) and asks
/// for a larger output pipe.
void prepareStandardStreams();

/// Waits until `fd` is ready for `events`; used when a host hands over non-blocking pipes.
void waitFor(int fd, short events);

/// The answer to one input line (without its line feed): trimmed, decoded and dispatched, with
/// `beforeSending` run just before a tool call's request goes out. Every kind of message is
/// dispatched as a request, as JSON-RPC over lines has it: a response (an id without a method)
/// is thus answered "Method not found: ". A blank line, a
/// notification or an unanswered method gives the empty response (no answer).
core::rpcResponse respondToLine(const core::Context &context, std::string_view line,
                                const std::function<void()> &beforeSending = {});

} // namespace lumaquist::stdio
