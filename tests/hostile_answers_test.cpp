// Answers a hostile or broken service might send, through the built server with its address
// space capped: each fails or passes its one call within the 256 MiB limits, the server stays
// up, and the ping after it is answered in order. Nothing else reaches standard output.
#include "support/gzip_maker.h"
#include "support/loopback_server.h"
#include "support/messages.h"
#include "support/nested.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::test;

namespace {

// The answer limit is raised to the body limit, 256 MiB, so that each limit shows.
constexpr std::size_t kLimit = std::size_t{256} << 20;
const std::string kTooLarge = "Error: read response: answer body larger than the 268435456-byte "
                              "(256 MiB) limit";

/// Arrays nested `depth` deep, `count` times side by side in one array.
std::string sideBySide(std::size_t depth, std::size_t count) {
  const std::string one = nested(depth);
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i)
    out.append(i ? "," : "").append(one);
  return out + "]";
}

} // namespace

TEST(HostileAnswers, BoundedUnderACappedAddressSpace) {
  struct Case {
    const char *name;
    LoopbackServer::Handler handler;
    std::string wantPrefix; // of the text the assistant reads
    bool isError;
    std::size_t wantSize = 0; // of that text, when it matters
  };
  const std::string overLimit(kLimit + 1, 'x');
  const std::string atLimit(kLimit, 'x');
  const std::string deep = sideBySide(5000, 100);     // 1 MB that would indent to about 5 GB
  const std::string smallDeep = sideBySide(5000, 10); // 100 KB, small enough to be laid out at once
  const std::string htmlHeavy(kLimit / 4, '<');       // escapes to six times its size
  const Case cases[] = {
      {"gzip bomb of 1 GiB",
       [](const RecordedRequest &, Connection &c) { sendGzipBomb(c, std::size_t{1} << 30); },
       kTooLarge, true},
      {"body one byte over the limit",
       [&](const RecordedRequest &, Connection &c) { c.respond(200, overLimit); }, kTooLarge, true},
      {"body exactly at the limit",
       [&](const RecordedRequest &, Connection &c) { c.respond(200, atLimit); }, "xxxx", false,
       kLimit},
      {"indented form over the limit",
       [&](const RecordedRequest &, Connection &c) { c.respond(200, deep); },
       "Error: read response: answer text of ", true},
      {"small body whose indented form is over the limit",
       [&](const RecordedRequest &, Connection &c) { c.respond(200, smallDeep); },
       "Error: read response: answer text of ", true},
      {"escaped form over the limit",
       [&](const RecordedRequest &, Connection &c) { c.respond(200, htmlHeavy); },
       "Error: read response: answer text of 402653184 bytes is larger than the 268435456-byte "
       "(256 MiB) limit of LUMAQUIST_MAX_ANSWER_BYTES",
       true},
      {"Content-Length of 1 GiB on a 7-byte body",
       [](const RecordedRequest &, Connection &c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{\"a\":1}");
         c.close();
       },
       "Error: read response: ", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer service(c.handler);
    ProcessOptions options =
        serverOptions(service.url(), {"LUMAQUIST_MAX_ANSWER_BYTES=" + std::to_string(kLimit)});
    options.input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance"}})"
        "\n" +
        ping(2);
    options.timeout = std::chrono::seconds(240);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space for itself, so only the plain
    // build runs under the cap; the sanitized one still checks the answers.
    options.addressSpaceLimit = std::size_t{1} << 30;
#endif
    const ProcessResult r = runProcess(serverPath(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::size_t firstEnd = r.out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << r.out.substr(0, 300);
    EXPECT_EQ(r.out.substr(firstEnd + 1), R"({"jsonrpc":"2.0","id":2,"result":{}})"
                                          "\n");
    const auto [text, isError] = textOf(std::string_view(r.out).substr(0, firstEnd));
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text.substr(0, 300);
    EXPECT_EQ(isError, c.isError);
    if (c.wantSize) {
      EXPECT_EQ(text.size(), c.wantSize);
    }
  }
}
