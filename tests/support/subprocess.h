// Runs a program over real pipes: feeds its standard input, collects its standard output and
// error, and returns its exit status. Every wait is bounded so a test cannot hang.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumaquist::test {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;       ///< exit status, or -1 when it did not exit normally
  int signal = 0;        ///< the signal that ended it, if any
  bool timedOut = false; ///< it was killed at the deadline
};

struct ProcessOptions {
  std::vector<std::string> args; ///< after the program name
  std::vector<std::string> env;  ///< "NAME=value" entries: the whole environment
  std::string input;             ///< written to standard input, which is then closed
  bool closeInput = true;        ///< false: input stays open until the deadline
  bool closeOutputEarly = false; ///< close our end of its stdout before writing input
  std::chrono::milliseconds timeout{20000};
  /// When not 0, the child's address space is capped at this many bytes (RLIMIT_AS).
  std::size_t addressSpaceLimit = 0;
};

ProcessResult runProcess(const std::string &program, const ProcessOptions &options);

/// The path of the built server.
std::string serverPath();

} // namespace lumaquist::test
