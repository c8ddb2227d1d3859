// Where text-producing code writes: a fixed buffer handed on in pieces (to a descriptor, or to
// a string), or a growing buffer with a limit. Both lend their buffer (room() and commit()), so
// that escaping and layout write each token in place, the cursor in a register.
#pragma once

#include "base/buffer.h"
#include "json/escape_rules.h"

#include <concepts>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace lumaquist::json {

/// Takes bytes one by one or in runs.
template <class Out>
concept Sink = requires(Out &out, char c, const char *p, std::size_t n, std::string_view s) {
  out.put(c);
  out.append(p, n);
  out.append(s);
};

/// A Sink that also lends its buffer: room(n) gives space for n bytes (at most roomLimit()),
/// written in place and kept with commit(end). escapeSegment() is the most input an escaper may
/// take in one room, since every byte may grow.
template <class Out>
concept RoomSink = Sink<Out> && requires(Out &out, std::size_t n, const char *end) {
  { out.room(n) } -> std::same_as<char *>;
  out.commit(end);
  { out.roomLimit() } -> std::same_as<std::size_t>;
  { out.escapeSegment() } -> std::same_as<std::size_t>;
};

/// The smallest buffer a ChunkOut takes: escaping writes up to a hundred bytes at a time.
inline constexpr std::size_t kMinChunk = 128;

/// The buffer of a StringOut.
inline constexpr std::size_t kStringChunk = 4096;

/// memcpy, with the short copies that escaping makes by the million done in line.
inline void copyBytes(char *to, const char *from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) { // two 8-byte moves that may overlap
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t k = 0; k < n; ++k)
      to[k] = from[k];
  }
}

/// Collects bytes in a fixed buffer it does not own (of at least kMinChunk bytes) and hands the
/// buffer's contents to `onFull` whenever it fills up, so text of any length goes out in bounded
/// pieces.
class ChunkOut {
public:
  using Flush = void (*)(void *context, const char *data, std::size_t size);

  ChunkOut(char *buffer, std::size_t capacity, Flush onFull, void *context)
      : buffer_(buffer), capacity_(capacity), flush_(onFull), context_(context),
        escapeSegment_((capacity - 16) / kMaxEscapeGrowth) {}

  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }
  void append(const char *p, std::size_t n) {
    if (n <= capacity_ - used_) {
      copyBytes(buffer_ + used_, p, n);
      used_ += n;
      return;
    }
    appendInPieces(p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

  std::size_t roomLimit() const { return capacity_; }
  std::size_t escapeSegment() const { return escapeSegment_; }
  /// Room for `n` more bytes (at most the capacity) in the buffer, flushing it first when it
  /// has less.
  char *room(std::size_t n) {
    if (capacity_ - used_ < n) flush();
    return buffer_ + used_;
  }
  void commit(const char *end) { used_ = static_cast<std::size_t>(end - buffer_); }

  /// A Flush that appends each piece to the std::string `context` points to.
  static void appendToString(void *context, const char *data, std::size_t size) {
    static_cast<std::string *>(context)->append(data, size);
  }

  /// Hands on what is buffered, if anything.
  void flush() {
    if (used_ > 0) flush_(context_, buffer_, used_);
    used_ = 0;
  }

private:
  void appendInPieces(const char *p, std::size_t n) {
    while (n > 0) {
      if (used_ == capacity_) flush();
      const std::size_t piece = n < capacity_ - used_ ? n : capacity_ - used_;
      std::memcpy(buffer_ + used_, p, piece);
      used_ += piece;
      p += piece;
      n -= piece;
    }
  }

  char *buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  Flush flush_;
  void *context_;
  std::size_t escapeSegment_;
};

/// A ChunkOut that appends to a std::string, through a buffer of its own; what it holds reaches
/// the string at flush() and when it goes.
class StringOut : public ChunkOut {
public:
  explicit StringOut(std::string &target)
      : ChunkOut(buffer_, sizeof buffer_, appendToString, &target) {}
  ~StringOut() { flush(); }
  StringOut(const StringOut &) = delete;
  StringOut &operator=(const StringOut &) = delete;

private:
  char buffer_[kStringChunk];
};

/// Collects bytes in a Buffer of its own that grows up to `limit` bytes. When a writer asks for
/// more than that (or memory runs out), it is exceeded(): from then on it keeps nothing and
/// every call returns at once, so a walk that would produce far too much runs out cheaply.
class BoundedOut {
public:
  explicit BoundedOut(std::size_t limit) : limit_(limit) {}
  BoundedOut(const BoundedOut &) = delete;
  BoundedOut &operator=(const BoundedOut &) = delete;

  void put(char c) {
    if (used_ == capacity_ && !grow(1)) return;
    buffer_[used_++] = c;
  }
  void append(const char *p, std::size_t n) {
    if (capacity_ - used_ < n && !grow(n)) return;
    copyBytes(buffer_ + used_, p, n);
    used_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

  std::size_t escapeSegment() const { return kEscapeSegment; }
  std::size_t roomLimit() const { return sizeof scratch_; }
  /// Room for `n` more bytes (at most roomLimit()); once exceeded, a scratch area whose
  /// contents are dropped.
  char *room(std::size_t n) {
    if (capacity_ - used_ < n && !grow(n)) return scratch_;
    return buffer_ + used_;
  }
  void commit(const char *end) {
    if (!exceeded_) used_ = static_cast<std::size_t>(end - buffer_);
  }

  bool exceeded() const { return exceeded_; }
  /// The bytes collected (everything written, unless exceeded()).
  Buffer take() {
    text_.commit(used_);
    return std::move(text_);
  }

private:
  static constexpr std::size_t kEscapeSegment = 1024;

  bool grow(std::size_t n) {
    if (exceeded_ || n > limit_ - used_) return stop();
    std::size_t wanted = capacity_ < 2048 ? 4096 : 2 * capacity_;
    if (wanted - used_ < n) wanted = used_ + n;
    if (wanted > limit_) wanted = limit_;
    if (!text_.reserve(wanted)) return stop();
    buffer_ = text_.spare();
    capacity_ = text_.spareSize();
    return true;
  }
  bool stop() {
    exceeded_ = true;
    used_ = capacity_ = 0; // every later write takes the slow path, which returns at once
    return false;
  }

  Buffer text_; // its size stays 0 until take(): buffer_ is its spare room
  char *buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t limit_;
  bool exceeded_ = false;
  char scratch_[kMaxEscapeGrowth * kEscapeSegment + 16];
};

static_assert(RoomSink<ChunkOut> && RoomSink<BoundedOut>);

} // namespace lumaquist::json
