// The server binary over real pipes: start-up, the line transport and dispatch.
#include "front/stdio/line_reader.h"
#include "support/messages.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

using namespace lumaquist::test;

namespace {

const std::vector<std::string> kEnv{"LUMAQUIST_API_KEY=test-key",
                                    "LUMAQUIST_API_URL=http://127.0.0.1:9"};
const std::string kPing = pingText(1);
const std::string kPong = pong(1);

ProcessResult serve(const std::string &input) {
  ProcessOptions options;
  options.env = kEnv;
  options.input = input;
  return runProcess(serverPath(), options);
}

/// A ping line of exactly `size` bytes (before any line feed), padded inside a string member.
std::string pingOfSize(std::size_t size, int id) {
  std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

} // namespace

TEST(Startup, RefusesWithoutKeyOrWithEventStreamFlag) {
  const std::string keyLines = "Error: LUMAQUIST_API_KEY environment variable is required\n"
                               "Get your key at https://lumaquist.com/dashboard/keys\n";
  const std::string sseLine = "SSE mode not yet implemented. Use stdio mode (default).\n";
  struct Case {
    const char *name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"no key", {}, {}, 1, keyLines, ""},
      {"empty key", {"LUMAQUIST_API_KEY="}, {}, 1, keyLines, ""},
      {"key check comes first", {}, {"--sse"}, 1, keyLines, ""},
      {"--sse refused", kEnv, {"--sse"}, 1, sseLine, ""},
      {"-sse refused after other arguments", kEnv, {"x", "-sse"}, 1, sseLine, ""},
      {"look-alike flags are ignored",
       kEnv,
       {"--SSE", "--sse=1", "sse", "-x"},
       0,
       "",
       kPong + "\n"},
      {"blank key is a key", {"LUMAQUIST_API_KEY= "}, {}, 0, "", kPong + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.env = c.env;
    options.args = c.args;
    options.input = kPing + "\n";
    const ProcessResult r = runProcess(serverPath(), options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Transport, SplitsTrimsAndSkipsLines) {
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty input", "", ""},
      {"blank lines give nothing", "\n \t \n\r\n", ""},
      {"CRLF line ends", kPing + "\r\n" + kPing + "\r\n", kPong + "\n" + kPong + "\n"},
      {"last line without line feed", kPing + "\n" + kPing, kPong + "\n" + kPong + "\n"},
      {"unicode white space trimmed",
       "\xC2\xA0\xE3\x80\x80\xE2\x80\x8A" + kPing + "\xC2\x85\xE2\x80\xA9\v\f", kPong + "\n"},
      {"byte-order mark is not white space", "\xEF\xBB\xBF" + kPing + "\n", kParseError + "\n"},
      {"a lone continuation byte is not white space", kPing + "\x85\n", kParseError + "\n"},
      {"batch is a parse error", "[" + kPing + "]\n", kParseError + "\n"},
      {"id never echoed on parse error",
       R"({"id":5,"method":"ping",})"
       "\n",
       kParseError + "\n"},
      {"undecodable lines do not stop the loop", "{\n" + kPing + "\n",
       kParseError + "\n" + kPong + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = serve(c.input);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Transport, LineLimitIsOneLessThanTheBuffer) {
  constexpr std::size_t kMax = lumaquist::stdio::kLineBufferSize - 1;
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  };
  const std::string shortLines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i)
      s += kPing + "\n";
    return s;
  }();
  std::string manyPongs;
  for (int i = 0; i < 1000; ++i)
    manyPongs += kPong + "\n";
  const Case cases[] = {
      {"longest line is handled", pingOfSize(kMax, 2) + "\n" + kPing + "\n",
       pong(2) + "\n" + kPong + "\n"},
      {"longest line with CR counts the CR", pingOfSize(kMax - 1, 2) + "\r\n", pong(2) + "\n"},
      {"one byte more ends the server",
       kPing + "\n" + pingOfSize(kMax + 1, 2) + "\n" + kPing + "\n", kPong + "\n"},
      {"CR over the limit ends the server", pingOfSize(kMax, 2) + "\r\n" + kPing + "\n", ""},
      {"last line at the limit without line feed", pingOfSize(kMax, 3), pong(3) + "\n"},
      {"last line over the limit without line feed", pingOfSize(kMax + 1, 3), ""},
      {"earlier lines leave the room intact", shortLines + pingOfSize(kMax, 4) + "\n",
       manyPongs + pong(4) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = serve(c.input);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Transport, AnswersInOrder) {
  std::string input, want;
  for (int i = 0; i < 5000; ++i) {
    input += ping(i);
    if (i % 7 == 0) input += "not json\n";
    if (i % 5 == 0)
      input += R"({"method":"notifications/initialized"})"
               "\n";
    want += pong(i) + "\n";
    if (i % 7 == 0) want += kParseError + "\n";
  }
  const ProcessResult r = serve(input);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 0);
}

TEST(Transport, SurvivesAClosedOutput) {
  ProcessOptions options;
  options.env = kEnv;
  options.closeOutputEarly = true;
  for (int i = 0; i < 20000; ++i)
    options.input += kPing + "\n";
  const ProcessResult r = runProcess(serverPath(), options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Transport, WaitsOnNonBlockingPipes) {
  // Some hosts hand over non-blocking pipes: "no input yet" and "output pipe full" must mean
  // wait, not end of input or a dropped answer. Input pauses before the bulk arrives, and
  // output is not read at first, so the server meets both.
  ProcessOptions options;
  options.env = kEnv;
  options.nonBlockingPipes = true;
  ChildProcess server(serverPath(), options);
  std::string rest, want;
  for (int i = 2; i < 5000; ++i) {
    rest += ping(i);
    want += pong(i) + "\n";
  }
  // Once the first answer is out, the server waits on its empty, non-blocking input.
  EXPECT_TRUE(server.write(kPing + "\n"));
  EXPECT_EQ(server.readLine(std::chrono::seconds(10)), kPong);
  server.writeOnly(rest, std::chrono::milliseconds(500)); // the rest goes once output is read
  const ProcessResult r = server.finish(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == want) << r.out.size() << " bytes of " << want.size();
}
