#include "front/stdio/line_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace lumaquist::stdio {

LineReader::LineReader() : buffer_(new char[kLineBufferSize]) {}

std::optional<std::string_view> LineReader::next() {
  char *const data = buffer_.get();
  const void *newline = std::memchr(data + begin_ + searched_, '\n', end_ - begin_ - searched_);
  if (!newline) {
    searched_ = end_ - begin_;
    return std::nullopt;
  }
  const std::size_t length =
      static_cast<std::size_t>(static_cast<const char *>(newline) - data) - begin_;
  const std::string_view line(data + begin_, length);
  begin_ += length + 1;
  searched_ = 0;
  return line;
}

LineReader::Fill LineReader::fill(int fd) {
  char *const data = buffer_.get();
  // Lines are handled in place; a partial line left at the end moves to the front first.
  if (begin_ > 0) {
    std::memmove(data, data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A full buffer without a line feed: the line is too long. A line of kLineBufferSize - 1
  // bytes still fits with its line feed.
  if (end_ == kLineBufferSize) return Fill::TooLong;
  for (;;) {
    const ssize_t got = ::read(fd, data + end_, kLineBufferSize - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return Fill::Data;
    }
    if (got == 0) return Fill::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Wait;
    return Fill::Failed;
  }
}

std::optional<std::string_view> LineReader::rest() const {
  if (begin_ == end_) return std::nullopt;
  return std::string_view(buffer_.get() + begin_, end_ - begin_);
}

} // namespace lumaquist::stdio
