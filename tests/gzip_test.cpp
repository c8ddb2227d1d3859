// Decompressing gzip answers: concatenated members, corruption, the size limit, and input
// arriving in pieces.
#include "service/gzip.h"
#include "service/http_client.h"
#include "support/gzip_maker.h"
#include "support/one_shot.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::service;

// Checks the gzip decoder on inputs built in memory by the test helpers. The first test
// decompresses each input in one call and compares one string, either the text or the error
// message; the second drives a single decoder by hand, feeding it repeatedly and then calling
// finish. In both, the output of successive members is appended to one result, and the limit
// applies to that total.
TEST(Gzip, DecompressesMembersAndRejectsCorruption) {
  const std::string text(100000, 'x');
  const std::string whole = test::gzipped(text);
  std::string badChecksum = whole;
  badChecksum[badChecksum.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
  // The second member adds two bytes, making 100002 in all. A limit of 100001 therefore fails,
  // although neither member exceeds it alone.
  const std::string twoMembers = test::gzipped(text) + test::gzipped("yz");
  struct Case {
    const char *name;
    std::string compressed;
    std::size_t limit;
    std::string want; // the text, or "error: <message>"
  };
  const Case cases[] = {
      {"one member", whole, kMaxBodyBytes, text},
      {"members one after another", test::gzipped("ab") + test::gzipped("cd"), kMaxBodyBytes,
       "abcd"},
      {"nothing at all", "", kMaxBodyBytes, ""},
      {"a bad checksum", badChecksum, kMaxBodyBytes, "error: gzip: incorrect data check"},
      {"cut short", whole.substr(0, whole.size() - 4), kMaxBodyBytes,
       "error: gzip: unexpected end of data"},
      {"bytes after the last member", whole + "trailing", kMaxBodyBytes,
       "error: gzip: incorrect header check"},
      {"not gzip", "not gzip at all", kMaxBodyBytes, "error: gzip: incorrect header check"},
      {"exactly at the limit", twoMembers, text.size() + 2, text + "yz"},
      {"one byte over the limit", twoMembers, text.size() + 1,
       "error: gzip: output larger than the limit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<Buffer> out = test::gunzip(c.compressed, c.limit);
    EXPECT_EQ(out ? std::string(out->view()) : "error: " + out.error().message(), c.want);
  }
}

TEST(Gzip, TakesAnyPieces) {
  const std::string text(100000, 'x');
  const std::string compressed = test::gzipped(text) + test::gzipped("yz");
  // Fed a byte at a time, the members come out the same.
  Buffer out;
  GzipDecoder decoder;
  for (const char c : compressed)
    ASSERT_EQ(decoder.feed(std::string_view(&c, 1), out, kMaxBodyBytes), GzipDecoder::Status::Ok);
  // Running out of input is no error for feed, so only finish can tell a complete member from a
  // cut one.
  EXPECT_EQ(decoder.finish(), GzipDecoder::Status::Ok);
  EXPECT_EQ(out.view(), text + "yz");
}
