#include "service/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

namespace lumaquist::service {

namespace {

struct InflateEnd {
  void operator()(z_stream *stream) const {
    inflateEnd(stream);
    delete stream;
  }
};

Error gzipError(const z_stream &stream, int code) {
  std::string message = "gzip: ";
  message +=
      stream.msg ? stream.msg : (code == Z_BUF_ERROR ? "unexpected end of data" : "invalid data");
  return Error(std::move(message));
}

} // namespace

Expected<std::string> gunzip(std::string_view compressed) {
  std::string out;
  if (compressed.empty()) return out;
  if (compressed.size() > UINT32_MAX) return Error("gzip: body too large");
  std::unique_ptr<z_stream, InflateEnd> stream(new z_stream{});
  // 16 + MAX_WBITS: expect a gzip header and trailer, not a raw zlib stream.
  if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK) {
    delete stream.release();
    return Error("gzip: cannot start decompression");
  }
  stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream->avail_in = static_cast<uInt>(compressed.size());
  out.reserve(compressed.size() * 2);
  char chunk[64 * 1024];
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef *>(chunk);
    stream->avail_out = sizeof chunk;
    const int code = inflate(stream.get(), Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream->avail_out);
    if (code == Z_STREAM_END) {
      if (stream->avail_in == 0) return out;
      // Another member follows: gzip streams may be concatenated.
      if (inflateReset(stream.get()) != Z_OK) return gzipError(*stream, code);
      continue;
    }
    // With a fresh output chunk every time, anything but progress is a failure: Z_BUF_ERROR
    // means the input ended inside a member.
    if (code != Z_OK) return gzipError(*stream, code);
  }
}

} // namespace lumaquist::service
