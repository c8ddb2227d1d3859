#include "front/stdio/queued_writer.h"

#include "front/stdio/transport.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lumaquist::stdio {

QueuedResponseWriter::QueuedResponseWriter(int fd)
    : fd_(fd), buffer_(new char[kOutputPieceSize]),
      out_(buffer_.get(), kOutputPieceSize, put, this) {
  savedFlags_ = fcntl(fd_, F_GETFL);
  if (savedFlags_ >= 0) (void)fcntl(fd_, F_SETFL, savedFlags_ | O_NONBLOCK);
}

QueuedResponseWriter::~QueuedResponseWriter() {
  if (savedFlags_ >= 0) (void)fcntl(fd_, F_SETFL, savedFlags_);
}

void QueuedResponseWriter::write(const core::rpcResponse &response) {
  core::writeResponse(out_, response);
}

void QueuedResponseWriter::put(void *self, const char *data, std::size_t size) {
  auto &w = *static_cast<QueuedResponseWriter *>(self);
  if (!w.backlogged()) {
    // Nothing waits: as much as the descriptor takes goes out now.
    while (size > 0) {
      const ssize_t written = ::write(w.fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (written < 0) return; // the reader is gone: the rest is dropped, as a failed write is
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  if (size > 0) w.keep(data, size);
}

void QueuedResponseWriter::keep(const char *data, std::size_t size) {
  // Its room is taken once, at the most it may hold, so it never grows by doubling.
  if (backlog_.capacity() == 0) backlog_.reserve(kMaxBacklog + 2 * kOutputPieceSize);
  if (sent_ > 0 && sent_ >= backlog_.size() / 2) {
    backlog_.erase(0, sent_);
    sent_ = 0;
  }
  backlog_.append(data, size);
  // Input stops past the bound, so only a line larger than it (a large answer) gets here: it
  // is written with waits rather than held whole.
  while (backlog_.size() - sent_ > kMaxBacklog + kOutputPieceSize) {
    waitFor(fd_, POLLOUT);
    drain();
  }
}

void QueuedResponseWriter::drain() {
  while (backlogged()) {
    const ssize_t written = ::write(fd_, backlog_.data() + sent_, backlog_.size() - sent_);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (written < 0) {
      sent_ = backlog_.size(); // the reader is gone
      break;
    }
    sent_ += static_cast<std::size_t>(written);
  }
  backlog_.clear();
  sent_ = 0;
}

void QueuedResponseWriter::finish() {
  flush();
  while (backlogged()) {
    waitFor(fd_, POLLOUT);
    drain();
  }
}

} // namespace lumaquist::stdio
