// Decompressing gzip answers: concatenated members, corruption, the size limit, and input
// arriving in pieces.
#include "service/gzip.h"
#include "service/http_client.h"
#include "support/gzip_maker.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::service;

TEST(Gzip, DecompressesMembersAndRejectsCorruption) {
  const std::string text(100000, 'x');
  const auto plain = [](std::string_view compressed) {
    Expected<Buffer> out = gunzip(compressed, kMaxBodyBytes);
    return out ? std::string(out->view()) : "error: " + out.error().message();
  };
  EXPECT_EQ(plain(test::gzipped(text)), text);
  EXPECT_EQ(plain(test::gzipped("ab") + test::gzipped("cd")), "abcd");
  EXPECT_EQ(plain(""), "");
  std::string badChecksum = test::gzipped(text);
  badChecksum[badChecksum.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
  EXPECT_EQ(plain(badChecksum), "error: gzip: incorrect data check");
  const std::string whole = test::gzipped(text);
  EXPECT_EQ(plain(whole.substr(0, whole.size() - 4)), "error: gzip: unexpected end of data");
  EXPECT_EQ(plain(whole + "trailing"), "error: gzip: incorrect header check");
  EXPECT_EQ(plain("not gzip at all"), "error: gzip: incorrect header check");
}

TEST(Gzip, StopsAtTheLimitAndTakesAnyPieces) {
  const std::string text(100000, 'x');
  const std::string compressed = test::gzipped(text) + test::gzipped("yz");
  EXPECT_TRUE(gunzip(compressed, text.size() + 2));
  EXPECT_EQ(gunzip(compressed, text.size() + 1).error().message(),
            "gzip: output larger than the limit");
  // Fed a byte at a time, the members come out the same.
  Buffer out;
  GzipDecoder decoder;
  for (const char c : compressed)
    ASSERT_EQ(decoder.feed(std::string_view(&c, 1), out, kMaxBodyBytes), GzipDecoder::Status::Ok);
  EXPECT_EQ(decoder.finish(), GzipDecoder::Status::Ok);
  EXPECT_EQ(out.view(), text + "yz");
}
