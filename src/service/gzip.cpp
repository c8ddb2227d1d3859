#include "service/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace lumaquist::service {

struct GzipDecoder::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder() : stream_(new (std::nothrow) Stream) {
  // 16 + MAX_WBITS: expect a gzip header and trailer, not a raw zlib stream.
  if (stream_) stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() = default;

GzipDecoder::Status GzipDecoder::feed(std::string_view input, Buffer &out, std::size_t limit) {
  if (!stream_ || !stream_->ready) return Status::OutOfMemory;
  z_stream &z = stream_->z;
  while (!input.empty()) {
    if (memberEnded_) {
      // Another member follows: gzip streams may be concatenated.
      if (started_ && inflateReset(&z) != Z_OK) return Status::Corrupt;
      started_ = true;
      memberEnded_ = false;
    }
    const std::size_t piece = std::min<std::size_t>(input.size(), UINT_MAX);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    z.avail_in = static_cast<uInt>(piece);
    for (;;) {
      // Room for at most one byte past the limit: producing it is how going over shows.
      if (out.spareSize() == 0) {
        const std::size_t grown =
            std::min(std::max<std::size_t>(out.capacity(), std::size_t{64} << 10),
                     limit + 1 - std::min(out.size(), limit));
        if (!out.reserveMore(grown)) return Status::OutOfMemory;
      }
      const std::size_t room = std::min<std::size_t>(
          {out.spareSize(), limit + 1 - std::min(out.size(), limit), UINT_MAX});
      z.next_out = reinterpret_cast<Bytef *>(out.spare());
      z.avail_out = static_cast<uInt>(room);
      const int code = inflate(&z, Z_NO_FLUSH);
      out.commit(room - z.avail_out);
      if (out.size() > limit) return Status::TooLarge;
      if (code == Z_STREAM_END) {
        memberEnded_ = true;
        break;
      }
      if (code == Z_MEM_ERROR) return Status::OutOfMemory;
      if ((code != Z_OK && code != Z_BUF_ERROR) ||
          (code == Z_BUF_ERROR && z.avail_in > 0 && z.avail_out > 0)) {
        message_ = z.msg;
        return Status::Corrupt;
      }
      // All input taken and the output not full: wait for the next piece.
      if (z.avail_in == 0 && z.avail_out > 0) break;
    }
    input.remove_prefix(piece - z.avail_in);
  }
  return Status::Ok;
}

GzipDecoder::Status GzipDecoder::finish() {
  if (memberEnded_) return Status::Ok;
  message_ = "unexpected end of data";
  return Status::Corrupt;
}

Error gzipError(const GzipDecoder &decoder, GzipDecoder::Status status) {
  switch (status) {
  case GzipDecoder::Status::Corrupt:
    return Error(std::string("gzip: ") + (decoder.message() ? decoder.message() : "invalid data"));
  case GzipDecoder::Status::TooLarge:
    return Error("gzip: output larger than the limit");
  case GzipDecoder::Status::OutOfMemory:
    return Error("gzip: out of memory");
  case GzipDecoder::Status::Ok:
    break;
  }
  return Error();
}

} // namespace lumaquist::service
