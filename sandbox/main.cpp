// lumaquist-sandbox: a stand-in for the analytics service on 127.0.0.1, serving deterministic
// sample data, so the server can be tried and tested without a real key.
//
//   lumaquist-sandbox [--port N] [--key K]
//
// The first line on standard output is the base URL it serves. SIGINT or SIGTERM stop it.
#include "routes.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

int usage() {
  std::fputs("usage: lumaquist-sandbox [--port N] [--key K]\n", stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  int port = 8080;
  std::string key = "sandbox"; // a demo value, not a secret: the sandbox holds sample data only
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return usage();
    } else if (arg == "--key") {
      key = value;
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, on the main thread, rather than by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  lumaquist::sandbox::SandboxState state;
  state.apiKey = key;
  httplib::Server server;
  // Answers go out as a header write and a body write; without TCP_NODELAY the second waits
  // for the client's delayed acknowledgement of the first, about 40 ms on every request that
  // reuses a connection.
  server.set_tcp_nodelay(true);
  lumaquist::sandbox::installRoutes(server, state);
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "lumaquist-sandbox: cannot listen on 127.0.0.1:%d\n", port);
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
