/*
 * Starts a program with its standard streams on pipes and talks to it under deadlines. One poll
 * loop, pump(), does the waiting for writing, reading lines and finishing: it sends queued input
 * and gathers output in buffers until the caller's condition holds. A descriptor set to -1 marks a
 * closed stream, and the conditions test for that. finish() reaps the child and sets a flag, after
 * which neither the destructor nor signal() touches the process id again.
 */
#include "support/subprocess.h"

#include <thread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumaquist::test {

std::string serverPath() {
  return LUMAQUIST_MCP_PATH;
}

ProcessOptions serverOptions(const std::string &baseURL, const std::vector<std::string> &settings,
                             const std::string &key) {
  ProcessOptions options;
  options.env = {"LUMAQUIST_API_KEY=" + key, "LUMAQUIST_API_URL=" + baseURL};
  // This becomes the program's whole environment apart from the sanitizer variables, so nothing
  // else set for the test run leaks into it.
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  return options;
}

ProcessResult runServer(const std::string &baseURL, const std::string &input,
                        const std::vector<std::string> &settings, const std::string &key) {
  ProcessOptions options = serverOptions(baseURL, settings, key);
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  return runProcess(serverPath(), options);
}

bool eventually(std::chrono::milliseconds limit, const std::function<bool()> &holds) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it gets at least one try even with a limit of
  // zero.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

void closeFd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const ProcessOptions &options) {
  // Writing to a child that has closed its input then fails with EPIPE, which pump() handles,
  // instead of killing the test process. An ignored signal stays ignored across execve, so the
  // child starts that way too.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec drops the original descriptors in the child, while the copies dup2 makes on 0, 1
  // and 2 stay open. Without it the child would hold the write end of its own input and never see
  // it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;

  // The strings are complete before pointers into them are taken, because a growing vector would
  // move them. All of it is built before fork, so the child allocates nothing before execve.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv, envp;
  for (auto &a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = options.env;
  // Sanitizer settings of the test run reach the program under test too.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *value = std::getenv(name)) envStore.push_back(std::string(name) + "=" + value);
  for (auto &e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.nonBlockingPipes) {
      fcntl(0, F_SETFL, O_NONBLOCK);
      fcntl(1, F_SETFL, O_NONBLOCK);
    }
    // Set after the fork, so the cap binds the child and not the test process.
    if (options.addressSpaceLimit != 0) {
      const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve fails; 127 is the shell's status for a command that could not be found.
    // _exit skips the exit handlers and stream buffers copied from the test process.
    _exit(127);
  }
  // While this process held a write end of the output pipes, reading them would never reach the
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // A write then takes what fits in the pipe and returns, so pump() can go back to reading output
  // while the child is busy.
  fcntl(in_, F_SETFL, O_NONBLOCK);
  if (options.closeOutputEarly) closeFd(out_);
  readError_ = !options.leaveErrorUnread;
}

ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  // A reaped process id may already belong to another process, so it must not be killed or waited
  // for again.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

template <class Done> bool ChildProcess::pump(Deadline deadline, Done done, bool readOutput) {
  // Static keeps these 256 KiB off the stack; the buffer is shared between calls, so one thread at
  // a time may pump.
  static char buf[1 << 18];
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds: with 0.9 ms left the count is 0 and the deadline
    // counts as passed.
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    if (in_ >= 0 && !pendingInput_.empty()) fds[n++] = {in_, POLLOUT, 0};
    if (out_ >= 0 && readOutput) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0 && readOutput && readError_) fds[n++] = {err_, POLLIN, 0};
    // With nothing to watch, poll would just sleep until the deadline.
    if (n == 0) return done();
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-ups and errors show up here without being asked for; the read or write below then
      // finds out which it is.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_) {
        const ssize_t w = ::write(in_, pendingInput_.data(), pendingInput_.size());
        // A pipe may take part of the input: of 100000 bytes with 65536 written, 34464 stay queued
        // for the next round.
        if (w > 0) pendingInput_.erase(0, static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          pendingInput_.clear(); // the child closed its input
          closeFd(in_);
        }
        continue;
      }
      // References to the members, so that closing sets out_ or err_ itself to -1, which the
      // conditions look for.
      int &fd = fds[i].fd == out_ ? out_ : err_;
      std::string &sink = fds[i].fd == out_ ? outBuffer_ : errBuffer_;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR)
        closeFd(fd);
    }
  }
  return true;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (in_ < 0) return false;
  pendingInput_.append(bytes);
  // The second test is needed because a broken pipe also empties pendingInput_: the condition then
  // holds although bytes were lost, and in_ is -1.
  return pump(std::chrono::steady_clock::now() + timeout,
              [this] { return pendingInput_.empty(); }) &&
         in_ >= 0;
}

bool ChildProcess::writeOnly(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (in_ < 0) return false;
  pendingInput_.append(bytes);
  return pump(
      std::chrono::steady_clock::now() + timeout, [this] { return pendingInput_.empty(); },
      /*readOutput=*/false);
}

void ChildProcess::closeInput() {
  closeFd(in_);
  pendingInput_.clear();
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  // Lines are handed out from an offset; the buffer is compacted only once most of it is
  // taken, so reading many lines stays linear.
  std::size_t searched = outTaken_;
  std::size_t end = std::string::npos;
  pump(std::chrono::steady_clock::now() + timeout, [&] {
    end = outBuffer_.find('\n', searched);
    // The next round scans just the bytes that arrive after this point, so a long line coming in
    // pieces is not searched from its start again.
    searched = outBuffer_.size();
    return end != std::string::npos || out_ < 0;
  });
  // An unfinished line stays in the buffer, for a later call or for the output that finish()
  // returns.
  if (end == std::string::npos) return std::nullopt;
  std::string line = outBuffer_.substr(outTaken_, end - outTaken_);
  outTaken_ = end + 1;
  // With 100 bytes buffered and 60 taken, the 60 are erased and 40 move to the front; with 50
  // taken nothing moves yet.
  if (outTaken_ > outBuffer_.size() / 2) {
    outBuffer_.erase(0, outTaken_);
    outTaken_ = 0;
  }
  return line;
}

std::optional<std::size_t> ChildProcess::skipLine(std::chrono::milliseconds timeout) {
  std::size_t skipped = 0;
  bool found = false;
  pump(std::chrono::steady_clock::now() + timeout, [&] {
    const std::size_t end = outBuffer_.find('\n', outTaken_);
    if (end == std::string::npos) { // the line goes on: drop what came of it
      // Bytes before outTaken_ belong to lines already handed out and do not count. A line of 10
      // bytes arriving as 4 and then 6 adds up to 10 over two rounds.
      skipped += outBuffer_.size() - outTaken_;
      outBuffer_.clear();
      outTaken_ = 0;
      return out_ < 0;
    }
    skipped += end - outTaken_;
    outTaken_ = end + 1;
    found = true;
    return true;
  });
  if (!found) return std::nullopt;
  return skipped;
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  // Writing the rest and reading to the end share this one deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult result;
  // What is still to write goes first; then input closes and the output is read to its end.
  pump(deadline, [this] { return pendingInput_.empty(); });
  closeInput();
  // An error stream that is left unread is never closed by pump(), so waiting for its end would
  // always run into the deadline.
  if (!pump(deadline, [this] { return out_ < 0 && (err_ < 0 || !readError_); })) {
    result.timedOut = true;
    kill(pid_, SIGKILL);
  }
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  exited_ = true;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = outBuffer_.substr(outTaken_);
  result.err = std::move(errBuffer_);
  return result;
}

void ChildProcess::signal(int signal) const {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

ProcessResult runProcess(const std::string &program, const ProcessOptions &options) {
  ChildProcess child(program, options);
  // The result is not checked: a program that exits without reading its input still has output and
  // a status to collect.
  child.write(options.input, options.timeout);
  return child.finish(options.timeout);
}

} // namespace lumaquist::test
