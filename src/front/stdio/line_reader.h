// Splitting standard input into lines, in one buffer allocated at start: a line together with
// its line feed must fit in it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace lumaquist::stdio {

/// The input buffer: a line and its line feed must fit in it.
inline constexpr std::size_t kLineBufferSize = std::size_t{4} << 20;

class LineReader {
public:
  LineReader();

  /// The next whole line in the buffer, without its line feed (a carriage return before it is
  /// kept). Valid until the next fill().
  std::optional<std::string_view> next();

  /// What a fill() came to.
  enum class Fill {
    Data,    ///< more bytes arrived
    Wait,    ///< nothing to read yet (a non-blocking descriptor)
    End,     ///< input ended: take rest(), the last line without a line feed
    Failed,  ///< a read failed: input is over, and a partial last line is dropped
    TooLong, ///< the buffer is full without a line feed: input is over
  };

  /// Reads once from `fd` into the room after the buffered bytes. Call it only when next() has
  /// nothing more.
  Fill fill(int fd);

  /// After End: the bytes after the last line feed, if there are any.
  std::optional<std::string_view> rest() const;

private:
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;    ///< where the next line starts
  std::size_t end_ = 0;      ///< the end of the bytes read
  std::size_t searched_ = 0; ///< bytes after begin_ already known to hold no line feed
};

} // namespace lumaquist::stdio
