// Decompressing gzip answers as they arrive, with a bound on the decompressed size.
#pragma once

#include "base/buffer.h"
#include "base/error.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace lumaquist::service {

/// Inflates one or more concatenated gzip members fed in pieces, appending the output to a
/// buffer and stopping as soon as it would grow past a limit, so a small answer that expands
/// enormously never gets the chance to.
class GzipDecoder {
public:
  enum class Status {
    Ok,         ///< all input so far consumed
    Corrupt,    ///< not gzip, a bad checksum, or bytes after the last member that start no member
    TooLarge,   ///< the output would pass the limit
    OutOfMemory ///< the output buffer could not grow
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder &) = delete;
  GzipDecoder &operator=(const GzipDecoder &) = delete;

  /// Inflates `input` into `out`, which may hold at most `limit` bytes in all.
  Status feed(std::string_view input, Buffer &out, std::size_t limit);
  /// After the last piece: Corrupt when the input ended inside a member. No input at all is
  /// fine (an empty body).
  Status finish();
  /// zlib's own words for the last Corrupt status, when it had any.
  const char *message() const { return message_; }

private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool started_ = false;    ///< a member has begun
  bool memberEnded_ = true; ///< the current member is complete (or none has begun)
  const char *message_ = nullptr;
};

/// The message of a failed `status` of `decoder`: "gzip: " and what went wrong.
Error gzipError(const GzipDecoder &decoder, GzipDecoder::Status status);

} // namespace lumaquist::service
