// Runs a program over real pipes: feeds its standard input, collects its standard output and
// error, and returns its exit status; short-lived (runProcess) or talked with line by line
// (ChildProcess). Every wait is bounded so a test cannot hang.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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
  std::string input;             ///< runProcess: written to standard input, which is then closed
  bool closeOutputEarly = false; ///< close our end of its stdout before writing input
  /// Its ends of the standard input and output pipes are non-blocking, as some hosts make
  /// them.
  bool nonBlockingPipes = false;
  std::chrono::milliseconds timeout{20000};
  /// When not 0, the child's address space is capped at this many bytes (RLIMIT_AS).
  std::size_t addressSpaceLimit = 0;
  /// Its standard error is never read, as by a host that ignores it: once the pipe is full, a
  /// write there would wait.
  bool leaveErrorUnread = false;
};

/// A running program. Its output is read whenever the test waits on it (writing or reading),
/// so neither side can block the other; the destructor kills it if it still runs.
class ChildProcess {
public:
  /// Starts `program` with `options` (args, env, closeOutputEarly, addressSpaceLimit).
  ChildProcess(const std::string &program, const ProcessOptions &options);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  /// Writes all of `bytes` to its standard input; false when that did not happen in time or
  /// its input is closed.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Like write(), but without reading its output meanwhile, so that its output pipe can fill
  /// up; what is not written in time stays to be written by the next call.
  bool writeOnly(std::string_view bytes, std::chrono::milliseconds timeout);
  /// Closes its standard input.
  void closeInput();
  /// The next line of its standard output, without the line feed; none when none came in time
  /// or its output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  /// Like readLine(), but keeps nothing of the line: its length, without the line feed. A long
  /// line then costs no memory here.
  std::optional<std::size_t> skipLine(std::chrono::milliseconds timeout);
  /// Closes its input and collects everything it writes until it exits; it is killed at the
  /// deadline. `out` holds only what readLine has not taken.
  ProcessResult finish(std::chrono::milliseconds timeout);
  /// Sends `signal` to it.
  void signal(int signal) const;
  /// Its process id, while it runs.
  pid_t pid() const { return pid_; }

private:
  using Deadline = std::chrono::steady_clock::time_point;
  /// Moves bytes between the pipes until `done()` holds or the deadline passes; false then.
  /// Output is read unless `readOutput` is false.
  template <class Done> bool pump(Deadline deadline, Done done, bool readOutput = true);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pendingInput_;
  std::string outBuffer_;
  std::size_t outTaken_ = 0; ///< the bytes of outBuffer_ that readLine has handed out
  std::string errBuffer_;
  bool exited_ = false;
  bool readError_ = true;
};

ProcessResult runProcess(const std::string &program, const ProcessOptions &options);

/// The path of the built server.
std::string serverPath();

/// The options that run the built server against the service at `baseURL` with `key`, and
/// with `settings` ("NAME=value") added to that environment; the input is the caller's.
ProcessOptions serverOptions(const std::string &baseURL,
                             const std::vector<std::string> &settings = {},
                             const std::string &key = "k");

/// Runs the built server once with serverOptions(), feeding it `input`, for at most a minute.
ProcessResult runServer(const std::string &baseURL, const std::string &input,
                        const std::vector<std::string> &settings = {},
                        const std::string &key = "k");

/// Checks `holds` every 10 ms until it is true (then true) or `limit` has passed (then false):
/// a test waits on a state itself rather than sleeping and hoping.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()> &holds);

} // namespace lumaquist::test
