/*
 * Compresses with zlib in two ways: a text in one deflate call, and a run of zeros block by block,
 * written out as it is packed so that memory use does not grow with the total.
 */
#include "support/gzip_maker.h"

#include <zlib.h>

namespace lumaquist::test {

std::string gzipped(std::string_view text) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one Z_FINISH call can end the stream.
  std::string out(deflateBound(&s, static_cast<uLong>(text.size())), '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void sendGzipBomb(Connection &c, std::size_t total) {
  c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n");
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), packed(1 << 16, '\0');
  for (std::size_t sent = 0; sent < total; sent += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef *>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    // Input goes in whole 1 MiB blocks: a total of 1.5 MiB unpacks to 2 MiB.
    const int flush = sent + zeros.size() >= total ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean deflate holds more, so it runs again until space is left over.
    do {
      z.next_out = reinterpret_cast<Bytef *>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, flush);
      if (!c.write(std::string_view(packed.data(), packed.size() - z.avail_out))) {
        deflateEnd(&z);
        return;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  c.close();
}

} // namespace lumaquist::test
