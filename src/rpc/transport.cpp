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

/// Waits until `fd` is ready for `events`; used when a host hands over non-blocking pipes.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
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

/// The answer to an undecodable line: never with an id, even when the line had a readable one.
rpcResponse parseErrorResponse() {
  return {"2.0", std::nullopt, std::nullopt, rpcError{kParseError, "Parse error"}};
}

} // namespace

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

rpcResponse respondToLine(const service::APIClient &client, std::string_view line) {
  line = trimUnicodeWhitespace(line);
  if (line.empty()) return {};
  rpcRequest request;
  if (json::decode(line, request)) return parseErrorResponse();
  return handleRequest(client, std::move(request));
}

void writeResponse(json::ChunkOut &out, const rpcResponse &response) {
  if (isNoAnswer(response)) return;
  json::Writer writer(out);
  toJSON(writer, response);
  out.put('\n');
  out.flush();
}

std::string encodeResponse(const rpcResponse &response) {
  std::string line;
  char buffer[4096];
  json::ChunkOut out(buffer, sizeof buffer, json::ChunkOut::appendToString, &line);
  writeResponse(out, response);
  return line;
}

namespace {

/// The loop of runStdio over any pair of descriptors.
void serve(const service::APIClient &client, int inFd, int outFd) {
  // One buffer for the whole run. Lines are handled in place; a partial line left at the end
  // of a block moves to the front before the next read.
  const std::unique_ptr<char[]> buffer(new char[kLineBufferSize]);
  const std::unique_ptr<char[]> outBuffer(new char[kOutputPieceSize]);
  json::ChunkOut out(outBuffer.get(), kOutputPieceSize, writeToDescriptor, &outFd);
  std::size_t begin = 0, end = 0;
  std::size_t searched = 0; // bytes after `begin` already known to hold no line feed
  for (;;) {
    const char *newline = static_cast<const char *>(
        std::memchr(buffer.get() + begin + searched, '\n', end - begin - searched));
    if (newline) {
      const std::size_t length = static_cast<std::size_t>(newline - buffer.get()) - begin;
      writeResponse(out, respondToLine(client, std::string_view(buffer.get() + begin, length)));
      begin += length + 1;
      searched = 0;
      continue;
    }
    searched = end - begin;
    if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // A full buffer without a line feed: the line is too long, which ends the loop like the end
    // of input does. A line of kLineBufferSize - 1 bytes still fits with its line feed.
    if (end == kLineBufferSize) return;
    const ssize_t got = ::read(inFd, buffer.get() + end, kLineBufferSize - end);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(inFd, POLLIN);
      continue;
    }
    if (got <= 0) {
      if (got == 0 && end > 0)
        writeResponse(out, respondToLine(client, std::string_view(buffer.get(), end)));
      return;
    }
    end += static_cast<std::size_t>(got);
  }
}

} // namespace

void runStdio(const service::APIClient &client) {
  // A closed reader must be a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A pipe that holds several pieces lets a long answer be laid out while the host is still
  // reading the pieces before, instead of each write waiting for the host to drain 64 KiB.
  // Only a hint: a refusal, or an output that is no pipe, changes nothing.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(4 * kOutputPieceSize));
  serve(client, STDIN_FILENO, STDOUT_FILENO);
}

} // namespace lumaquist::rpc
