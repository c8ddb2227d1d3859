// Response lines to standard output for the loop that runs calls side by side: a host slow to
// read holds up no call. What the pipe does not take at once waits in a backlog, written as the
// pipe drains; past kMaxBacklog the loop stops reading input, and only a line larger than that
// (a large answer) is written with waits, so memory stays bounded.
#pragma once

#include "core/messages.h"
#include "json/output.h"

#include <cstddef>
#include <memory>
#include <string>

namespace lumaquist::stdio {

/// The backlog past which input is no longer read. One output piece more is the most it holds:
/// past that, the line being written (a large answer) waits for the reader.
inline constexpr std::size_t kMaxBacklog = std::size_t{1} << 20;

class QueuedResponseWriter {
public:
  /// Makes `fd` non-blocking for its life; its flags come back in the destructor.
  explicit QueuedResponseWriter(int fd);
  ~QueuedResponseWriter();
  QueuedResponseWriter(const QueuedResponseWriter &) = delete;
  QueuedResponseWriter &operator=(const QueuedResponseWriter &) = delete;

  /// Adds one response line (or nothing, for no answer); it goes out at flush() at the latest.
  void write(const core::rpcResponse &response);
  /// Hands the collected lines to the descriptor, keeping what it does not take now.
  void flush() { out_.flush(); }

  /// True while some bytes wait for the descriptor.
  bool backlogged() const { return sent_ < backlog_.size(); }
  /// True while so much waits that the loop should read no more input.
  bool full() const { return backlog_.size() - sent_ > kMaxBacklog; }
  /// Writes what the descriptor takes now, without waiting.
  void drain();
  /// Writes everything, waiting as long as it takes (at the end of the loop).
  void finish();

private:
  static void put(void *self, const char *data, std::size_t size);
  void keep(const char *data, std::size_t size);

  int fd_;
  int savedFlags_ = -1;
  std::unique_ptr<char[]> buffer_;
  json::ChunkOut out_;
  std::string backlog_; ///< bytes not yet written, from sent_ on
  std::size_t sent_ = 0;
};

} // namespace lumaquist::stdio
