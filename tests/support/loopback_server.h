// A scriptable HTTP/1.1 server on 127.0.0.1 for tests. It records every request exactly as it
// arrived (method, target, headers, body, whether the body came chunked) and lets each test
// answer as it likes: a normal response, raw bytes, a reset, or silence.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaquist::test {

struct RecordedRequest {
  std::string method;
  std::string target; ///< exactly as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  int connection = 0; ///< which accepted connection carried it (1, 2, ...)

  /// The value of the first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

/// The server's side of one connection, handed to the handler.
class Connection {
public:
  explicit Connection(int fd) : fd_(fd) {}
  /// Writes raw bytes; false once the peer is gone.
  bool write(std::string_view bytes);
  /// A complete response with Content-Length (and extra header lines, each ending in CRLF).
  void respond(int status, std::string_view body, std::string_view extraHeaders = "");
  /// Closes with a TCP reset instead of an orderly close.
  void reset();
  /// True when the peer closes the connection within `wait` (its request was already read).
  bool peerClosed(std::chrono::milliseconds wait);
  /// Closes after this response instead of waiting for another request.
  void close() { closeAfter_ = true; }
  bool closing() const { return closeAfter_; }

private:
  int fd_;
  bool closeAfter_ = false;
};

class LoopbackServer {
public:
  using Handler = std::function<void(const RecordedRequest &, Connection &)>;

  /// Starts listening on 127.0.0.1 on a free port.
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  /// Ends every connection and the accept loop; called by the destructor.
  void stop();
  /// True until stop(): handlers that stall poll this so the server can shut down.
  bool running() const { return running_; }

private:
  void acceptLoop();
  void serveConnection(int fd, int number);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptThread_;
};

/// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closedLoopbackPort();

/// Sleeps in small steps while the server runs, for at most `limit`.
void stallWhileRunning(const LoopbackServer &server, std::chrono::milliseconds limit);

} // namespace lumaquist::test
