// Where text-producing code writes: a string, a fixed buffer handed on in pieces, or a counter
// that only adds up how much would be written. The escaping and re-layout code is written once
// against these three, so the size it counts is by construction the size it writes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace lumaquist::json {

/// Appends to a string.
class StringOut {
public:
  explicit StringOut(std::string &out) : out_(out) {}
  void put(char c) { out_.push_back(c); }
  void append(const char *p, std::size_t n) { out_.append(p, n); }
  void append(std::string_view s) { out_.append(s); }

private:
  std::string &out_;
};

/// Counts the bytes it is given and keeps none.
class CountOut {
public:
  void put(char) { ++count_; }
  void append(const char *, std::size_t n) { count_ += n; }
  void append(std::string_view s) { count_ += s.size(); }
  void add(std::size_t n) { count_ += n; }
  std::size_t count() const { return count_; }

private:
  std::size_t count_ = 0;
};

/// Collects bytes in a fixed buffer it does not own and hands the buffer's contents to `flush`
/// whenever it fills up (to `onFull`), so text of any length goes out in bounded pieces.
class ChunkOut {
public:
  using Flush = void (*)(void *context, const char *data, std::size_t size);

  ChunkOut(char *buffer, std::size_t capacity, Flush onFull, void *context)
      : buffer_(buffer), capacity_(capacity), flush_(onFull), context_(context) {}

  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }
  void append(const char *p, std::size_t n) {
    if (n <= capacity_ - used_) {
      copy(buffer_ + used_, p, n);
      used_ += n;
      return;
    }
    appendInPieces(p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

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
  /// memcpy, with the short copies that escaping makes by the million done in line.
  static void copy(char *to, const char *from, std::size_t n) {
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
};

} // namespace lumaquist::json
