// Writes a realistic service body of about N MiB (default 50) to standard output, for timing
// the server end to end on a large answer.
#include "bodies.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50;
  const std::string body = lumaquist::bench::realisticBody(
      static_cast<std::size_t>(mebibytes > 0 ? mebibytes : 1) << 20);
  return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
}
