#include "rpc/transport.h"

#include "rpc/dispatch.h"
#include "json/utf8.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace lumaquist::rpc {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

/// Writes all of `data` with one write, looping only on a partial write (or a full
/// non-blocking pipe). A failure is ignored: the reader is gone, and the loop goes on until
/// input ends.
void writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLOUT);
        continue;
      }
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void writeToDescriptor(void *context, const char *data, std::size_t size) {
  writeAll(*static_cast<const int *>(context), data, size);
}

bool isNoAnswer(const rpcResponse &response) {
  return response.JSONRPC.empty() && !response.Result && !response.Error;
}

} // namespace

void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string_view trimUnicodeWhitespace(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size()) {
    const json::UTF8Step step = json::decodeUTF8(line, start);
    if (!step.valid || !isSpace(step.codePoint)) break;
    start += step.length;
  }
  std::size_t end = line.size();
  while (end > start) {
    // Find where the last code point starts: at most three continuation bytes back.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80)
      --lead;
    const json::UTF8Step step = json::decodeUTF8(line.substr(0, end), lead);
    if (!step.valid || lead + step.length != end || !isSpace(step.codePoint)) break;
    end = lead;
  }
  return line.substr(start, end - start);
}

LineKind decodeLine(std::string_view line, rpcRequest &request) {
  line = trimUnicodeWhitespace(line);
  if (line.empty()) return LineKind::Blank;
  return json::decode(line, request).failed() ? LineKind::Undecodable : LineKind::Request;
}

rpcResponse undecodableLineResponse() {
  return {std::string(kJSONRPCVersion), std::nullopt, std::nullopt,
          rpcError{kParseError, "Parse error"}};
}

rpcResponse respondToLine(const Context &context, std::string_view line,
                          const std::function<void()> &beforeSending) {
  rpcRequest request;
  switch (decodeLine(line, request)) {
  case LineKind::Blank:
    return {};
  case LineKind::Undecodable:
    return undecodableLineResponse();
  case LineKind::Request:
    break;
  }
  return handleRequest(context, std::move(request), beforeSending);
}

void writeResponse(json::ChunkOut &out, const rpcResponse &response) {
  if (isNoAnswer(response)) return;
  json::Writer writer(out);
  toJSON(writer, response);
  out.put('\n');
}

std::string encodeResponse(const rpcResponse &response) {
  std::string line;
  json::StringOut out(line);
  writeResponse(out, response);
  out.flush();
  return line;
}

ResponseWriter::ResponseWriter(int fd)
    : fd_(fd), buffer_(new char[kOutputPieceSize]),
      out_(buffer_.get(), kOutputPieceSize, writeToDescriptor, &fd_) {}

void prepareStandardStreams() {
  // A closed reader must be a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A pipe that holds several pieces lets a long answer be laid out while the host is still
  // reading the pieces before, instead of each write waiting for the host to drain 64 KiB.
  // Only a hint: a refusal, or an output that is no pipe, changes nothing.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(4 * kOutputPieceSize));
}

void runStdio(const Context &context) {
  prepareStandardStreams();
  LineReader lines;
  ResponseWriter out(STDOUT_FILENO);
  // A tool call may wait on the service: the answers before it go out first.
  const std::function<void()> flushFirst = [&out] { out.flush(); };
  for (;;) {
    while (const std::optional<std::string_view> line = lines.next())
      out.write(respondToLine(context, *line, flushFirst));
    out.flush();
    if (context.log) context.log->flush();
    switch (lines.fill(STDIN_FILENO)) {
    case LineReader::Fill::Data:
      break;
    case LineReader::Fill::Wait:
      waitFor(STDIN_FILENO, POLLIN);
      break;
    case LineReader::Fill::End:
      if (const std::optional<std::string_view> last = lines.rest())
        out.write(respondToLine(context, *last, flushFirst));
      out.flush();
      if (context.log) context.log->flush();
      return;
    case LineReader::Fill::Failed:
    case LineReader::Fill::TooLong:
      return;
    }
  }
}

} // namespace lumaquist::rpc
