// A growable byte buffer that reports allocation failure as a value instead of throwing, so
// it can be filled from inside C callbacks. Large buffers grow with realloc, which the C
// library can do by remapping pages rather than copying them: a body of N bytes then costs N
// bytes of memory at its peak, not the old and the new block side by side.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace lumaquist {

/// Owned bytes with a size and a capacity. Moves only.
class Buffer {
public:
  Buffer() = default;
  Buffer(Buffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer &operator=(Buffer &&other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { std::free(data_); }

  /// A buffer holding a copy of `text`; empty when memory runs out.
  static Buffer copyOf(std::string_view text) {
    Buffer b;
    (void)b.append(text.data(), text.size());
    return b;
  }

  const char *data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  /// Makes room for at least `capacity` bytes in all. False when memory runs out; the
  /// contents stay as they were.
  [[nodiscard]] bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    void *grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<char *>(grown);
    capacity_ = capacity;
    return true;
  }

  /// Makes room for `more` bytes after the contents, growing geometrically.
  [[nodiscard]] bool reserveMore(std::size_t more) {
    if (more <= capacity_ - size_) return true;
    std::size_t wanted = capacity_ < 4096 ? 4096 : capacity_ * 2;
    if (wanted - size_ < more) wanted = size_ + more;
    return reserve(wanted);
  }

  /// Appends `n` bytes. False when memory runs out; the contents stay as they were.
  [[nodiscard]] bool append(const char *bytes, std::size_t n) {
    if (n == 0) return true;
    if (!reserveMore(n)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }

  /// The free room after the contents, for writers that fill it in place; commit() what
  /// they wrote.
  char *spare() { return data_ + size_; }
  std::size_t spareSize() const { return capacity_ - size_; }
  void commit(std::size_t n) { size_ += n; }

  void clear() { size_ = 0; }

private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace lumaquist
