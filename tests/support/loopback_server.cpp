/*
 * One thread accepts connections and starts a worker for each, which parses requests from a byte
 * buffer, records them, then runs the handler on that same thread. Workers for different
 * connections can be in the handler at once, so state it shares needs its own locking. The mutex
 * guards the recorded requests and the list of open sockets. Shutdown rests on a running flag that
 * the waits recheck about every 100 ms, and on shutting down the listed sockets to wake blocked
 * calls.
 */
#include "support/loopback_server.h"

#include "base/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumaquist::test {

namespace {

/// Reads once more into `buffer`, waiting in short polls while the server runs; false when the
/// peer closed or the server stopped.
bool readMore(int fd, std::string &buffer, const std::atomic<bool> &running) {
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    // Checked after the poll, so a stop during the wait wins even over data that has arrived.
    if (!running) return false;
    if (ready <= 0) continue;
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

// The whole buffer is searched again after each read, so a needle split across two reads is still
// found. Bytes past it stay in the buffer for the next step.
bool readUntil(int fd, std::string &buffer, std::string_view needle,
               const std::atomic<bool> &running) {
  while (buffer.find(needle) == std::string::npos)
    if (!readMore(fd, buffer, running)) return false;
  return true;
}

bool readCount(int fd, std::string &buffer, std::size_t count, const std::atomic<bool> &running) {
  while (buffer.size() < count)
    if (!readMore(fd, buffer, running)) return false;
  return true;
}

} // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (equalsIgnoringASCIICase(n, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto &h) { return equalsIgnoringASCIICase(h.first, name); });
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Connection::respond(int status, std::string_view body, std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head.append(extraHeaders);
  head.append("\r\n");
  write(head);
  write(body);
}

bool Connection::peerClosed(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout means the peer is still there. Readable means either data or end of stream, which
  // the peek below tells apart without consuming anything: recv gives 0 at the end, 1 if a byte
  // waits.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte = 0;
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void Connection::reset() {
  // Linger on with a zero timeout makes the later close of the socket drop the connection with a
  // reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  shutdown(fd_, SHUT_RDWR);
  closeAfter_ = true;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname reads back which.
  addr.sin_port = 0;
  (void)bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket. Clients may connect as soon as the
  // constructor returns, since the backlog already queues them.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  // The copy is made under the lock, so a test can walk it while workers go on appending.
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::stop() {
  // Only the first call does the work; the destructor's call after an explicit stop() returns
  // here. It must not run inside a handler, since a worker cannot join itself.
  if (!running_.exchange(false)) return;
  shutdown(listenFd_, SHUT_RDWR);
  // Once the accept thread has ended, no socket or worker can be added, so the worker list is
  // walked below without the lock.
  if (acceptThread_.joinable()) acceptThread_.join();
  close(listenFd_);
  {
    // Wakes workers blocked on their sockets. The lock is dropped before the joins because a
    // worker takes it to remove its socket from the list.
    std::lock_guard lock(mutex_);
    for (int fd : openFds_)
      shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : workers_)
    if (t.joinable()) t.join();
}

void LoopbackServer::acceptLoop() {
  int number = 0;
  while (running_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // An answer goes out as a header write and a body write: without this the second waits
    // for the client's delayed acknowledgement of the first.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held across both steps, so the socket is listed before its worker can reach the removal at
    // its end.
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, n = ++number] { serveConnection(fd, n); });
  }
}

void LoopbackServer::serveConnection(int fd, int number) {
  std::string buffer;
  Connection connection(fd);
  while (running_ && !connection.closing()) {
    if (!readUntil(fd, buffer, "\r\n\r\n", running_)) break;
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    const std::string head = buffer.substr(0, headEnd);
    // Bytes after the blank line are the start of the body or of a following request, so they stay
    // in the buffer.
    buffer.erase(0, headEnd + 4);

    RecordedRequest request;
    request.connection = number;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    const std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      // On the last header line lineEnd is npos; substr clamps the huge length to the end of the
      // head, and the loop then stops.
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (equalsIgnoringASCIICase(request.header("Transfer-Encoding"), "chunked")) {
      request.chunked = true;
      for (;;) {
        if (!readUntil(fd, buffer, "\r\n", running_)) return;
        const std::size_t sizeEnd = buffer.find("\r\n");
        // The size is hexadecimal, "1a" being 26; stoul stops at a ";", so a chunk extension is
        // ignored.
        const std::size_t size = std::stoul(buffer.substr(0, sizeEnd), nullptr, 16);
        buffer.erase(0, sizeEnd + 2);
        // The 2 extra bytes are the CRLF after the chunk data. For "5", 7 bytes are awaited and 5
        // kept; for the final "0" they are the closing blank line.
        if (!readCount(fd, buffer, size + 2, running_)) return;
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (request.hasHeader("Content-Length")) {
      const std::size_t length = std::stoul(request.header("Content-Length"));
      if (!readCount(fd, buffer, length, running_)) break;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    {
      // Recorded before the handler runs, so a client that has its answer will find its request in
      // requests(). The lock ends before the handler, which may stall for long.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(request, connection);
  }
  // Removal and close share one lock with stop(), which therefore cannot shut down a descriptor
  // number already reused for something else.
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int closedLoopbackPort() {
  // The socket is bound but never listens, so the system picks a free port and connections to it
  // are refused.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A stalled handler has to return for stop() to finish joining its worker; the 20 ms steps bound
// how long that takes.
void stallWhileRunning(const LoopbackServer &server, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (server.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace lumaquist::test
