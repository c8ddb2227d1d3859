// Plays one transcript file through the server binary: lines "> ..." are sent on standard
// input, lines "< ..." are the exact expected standard output, "#" lines are comments.
// Usage: transcript_runner SERVER FILE. Prints "1 passed, 0 failed" or the difference.
#include "support/subprocess.h"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: transcript_runner SERVER FILE\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::cerr << "cannot open " << argv[2] << "\n";
    return 2;
  }
  lumaquist::test::ProcessOptions options;
  options.env = {"LUMAQUIST_API_KEY=transcript-key", "LUMAQUIST_API_URL=http://127.0.0.1:9"};
  std::string want, line;
  while (std::getline(file, line)) {
    if (line.rfind("> ", 0) == 0) options.input += line.substr(2) + "\n";
    if (line.rfind("< ", 0) == 0) want += line.substr(2) + "\n";
  }
  const auto result = lumaquist::test::runProcess(argv[1], options);
  if (result.out == want && result.status == 0 && result.err.empty()) {
    std::cout << "1 passed, 0 failed\n";
    return 0;
  }
  std::cout << "status " << result.status << "\n--- want\n"
            << want << "--- got\n"
            << result.out << "--- stderr\n"
            << result.err << "0 passed, 1 failed\n";
  return 1;
}
