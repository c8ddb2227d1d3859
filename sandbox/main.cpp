// lumaquist-sandbox: a stand-in for the analytics service on 127.0.0.1, serving deterministic
// sample data, so the server can be tried and tested without a real key.
//
//   lumaquist-sandbox [--port N] [--key K]... [--delay MS] [--fail CODE[:PERCENT]]
//                     | --help | --version
//
// The first line on standard output is the base URL it serves. SIGINT or SIGTERM stop it.
#include "routes.h"

#include "base/version.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: lumaquist-sandbox [--port N] [--key K] [--delay MS] | --help | --version\n";

/// The longest --delay: ten minutes, past any client's time limit.
constexpr int kMaxDelayMs = 600000;

constexpr char kHelp[] =
    "A stand-in for the lumaquist analytics service on 127.0.0.1, serving the same REST\n"
    "endpoints from built-in sample data, so lumaquist-mcp can be tried without a real key.\n"
    "\n"
    "  --port N    listen on 127.0.0.1:N (default 8080; 0 picks a free port)\n"
    "  --key K     the API key it accepts in X-API-Key (default \"sandbox\", a demo value);\n"
    "              given again, another key it accepts too: each request then names its\n"
    "              key by the first 8 hex digits of its SHA-256, in the X-Sandbox-Key\n"
    "              header of the answer and a line on standard error\n"
    "  --delay MS  hold every answer MS milliseconds (default 0), to watch calls side by side\n"
    "              and cancellation\n"
    "  --fail CODE[:PERCENT]\n"
    "              answer every request (or PERCENT of them, evenly: with 50 every second)\n"
    "              with status CODE (400 to 599) and a JSON error; 429 and 503 carry\n"
    "              Retry-After: 1\n"
    "  -h, --help  print this text\n"
    "  --version   print the version\n"
    "\n"
    "Options take their value as the next argument or after \"=\" (--port=0).\n"
    "The first line it prints is the base URL to give lumaquist-mcp as LUMAQUIST_API_URL.\n"
    "SIGINT or SIGTERM stop it.\n";

/// A malformed command line: the reason and the usage on standard error, status 2.
int refuse(const std::string &reason) {
  std::fprintf(stderr, "lumaquist-sandbox: %s\n%s", reason.c_str(), kUsage);
  return 2;
}

} // namespace

/// Connections served at once.
constexpr std::size_t kConnectionThreads = 128;

int main(int argc, char **argv) {
  int port = 8080;
  std::string key = "sandbox"; // a demo value, not a secret: the sandbox holds sample data only
  std::vector<std::string> moreKeys; // --key given again
  bool keyGiven = false;
  int delayMs = 0;
  lumaquist::sandbox::FailureRule failure;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("lumaquist-sandbox %s\n", lumaquist::kProjectVersion);
      return 0;
    }
    // "--name value" or "--name=value".
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg != "--port" && arg != "--key" && arg != "--delay" && arg != "--fail")
      return refuse("unknown option '" + std::string(arg) + "'");
    if (!hasValue) {
      if (i + 1 >= argc) return refuse(std::string(arg) + " needs a value");
      value = argv[++i];
    }
    if (arg == "--port") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return refuse("--port takes a number from 0 to 65535, not '" + std::string(value) + "'");
    } else if (arg == "--delay") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), delayMs);
      if (ec != std::errc() || end != value.data() + value.size() || delayMs < 0 ||
          delayMs > kMaxDelayMs)
        return refuse("--delay takes a number of milliseconds from 0 to " +
                      std::to_string(kMaxDelayMs) + ", not '" + std::string(value) + "'");
    } else if (arg == "--fail") {
      if (const std::optional<std::string> why = lumaquist::sandbox::readFailure(value, failure))
        return refuse(*why);
    } else {
      if (value.empty()) return refuse("--key needs a key: requests are checked against it");
      if (keyGiven)
        moreKeys.emplace_back(value);
      else
        key = value;
      keyGiven = true;
    }
  }

  // Signals are taken by sigwait below, on the main thread, rather than by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  lumaquist::sandbox::SandboxState state;
  errno = 0;
  state.apiKey = key;
  state.moreKeys = std::move(moreKeys);
  state.delay = std::chrono::milliseconds(delayMs);
  state.failure.code = failure.code;
  state.failure.percent = failure.percent;
  httplib::Server server;
  // Answers go out as a header write and a body write; without TCP_NODELAY the second waits
  // for the client's delayed acknowledgement of the first, about 40 ms on every request that
  // reuses a connection.
  server.set_tcp_nodelay(true);
  // Only SO_REUSEADDR: with SO_REUSEPORT a second sandbox on a port already in use would
  // start without complaint and the kernel would split the connections between the two.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A connection holds a thread of the pool for as long as it is open: twice the most calls
  // the server sends side by side (LUMAQUIST_PARALLEL_CALLS at 64), so that load through it
  // measures the server, not the sandbox's queue.
  server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  lumaquist::sandbox::installRoutes(server, state);
  errno = 0;
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    const int reason = errno;
    std::fprintf(stderr, "lumaquist-sandbox: cannot listen on 127.0.0.1:%d: %s\n", port,
                 reason ? std::strerror(reason) : "unknown error");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", bound);
  std::fflush(stdout);

  std::thread listener([&server] { server.listen_after_bind(); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  listener.join();
  return 0;
}
