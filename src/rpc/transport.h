// The line transport: JSON-RPC messages, one per line, on standard input and output.
#pragma once

#include "rpc/dispatch.h"
#include "rpc/line_reader.h"
#include "rpc/messages.h"
#include "service/api_client.h"
#include "json/output.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

namespace lumaquist::rpc {

/// Serves standard input and output until input ends, a read fails or a line is too long,
/// answering one request at a time, in the order they arrive.
void runStdio(const Context &context);

/// The size of the pieces a long response line goes out in; a shorter line goes out whole,
/// with one write.
inline constexpr std::size_t kOutputPieceSize = std::size_t{256} << 10;

/// Writes one response line to `out`, or nothing for a response that is no answer; the caller
/// flushes. A tool's laid-out text is produced while it is written, in pieces of at most the
/// buffer's size; everything about it was checked and sized before, so a line once begun
/// always completes.
void writeResponse(json::ChunkOut &out, const rpcResponse &response);

/// Response lines to a descriptor, through one buffer of kOutputPieceSize. Answers collect in
/// the buffer until flush(), which the loops call before anything that may wait (for input,
/// for the service): a burst of small requests then costs one write per buffer, not one per
/// answer, and no answer waits on the next request. A full buffer goes out by itself. A write
/// waits for a full non-blocking pipe; a failed one (the reader is gone) is ignored.
class ResponseWriter {
public:
  explicit ResponseWriter(int fd);
  void write(const rpcResponse &response) { writeResponse(out_, response); }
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

/// What an input line holds, once trimmed.
enum class LineKind { Blank, Request, Undecodable };
/// Trims and decodes one input line into `request`. A blank line is skipped; an undecodable
/// one is answered with undecodableLineResponse().
LineKind decodeLine(std::string_view line, rpcRequest &request);
/// The answer to a line that does not decode: never with an id, even when the line had one.
rpcResponse undecodableLineResponse();

/// The answer to one input line (without its line feed): trimmed, decoded and dispatched, with
/// `beforeSending` run just before a tool call's request goes out. A blank line, a
/// notification or an unanswered method gives the empty response (no answer).
rpcResponse respondToLine(const Context &context, std::string_view line,
                          const std::function<void()> &beforeSending = {});

/// The exact bytes writeResponse writes for `response`, collected: one line with its line
/// feed, or "" for no answer.
std::string encodeResponse(const rpcResponse &response);

/// `line` without the leading and trailing white space: ASCII space, tab, line feed, vertical
/// tab, form feed, carriage return, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
/// U+202F, U+205F and U+3000 (but not U+FEFF).
std::string_view trimUnicodeWhitespace(std::string_view line);

} // namespace lumaquist::rpc
