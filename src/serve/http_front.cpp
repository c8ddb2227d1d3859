#include "serve/http_front.h"

#include "base/text.h"
#include "rpc/call_queue.h"
#include "rpc/messages.h"
#include "rpc/transport.h"
#include "serve/mcp_request.h"
#include "serve/tokens.h"
#include "service/parallel_http.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lumaquist::serve {

namespace {

using Clock = std::chrono::steady_clock;

/// A connection quiet this long is closed: an idle keep-alive, or a client that stopped
/// sending its request half-way.
constexpr unsigned kConnectionTimeoutSeconds = 30;
/// Each connection's memory for its request line and headers: larger headers get 431.
constexpr std::size_t kConnectionMemory = std::size_t{16} << 10;
/// A request held this long for its calls has its socket watched for the client's hang-up.
constexpr std::chrono::milliseconds kWatchAfter{20};
/// Access lines wait at most this long, or until a page of them has gathered.
constexpr int kLogDelayMs = 100;
constexpr std::size_t kLogPageBytes = 4096;
/// Connections taken past LUMAQUIST_HTTP_MAX_CONNECTIONS only to be refused at once.
constexpr std::size_t kRefusalRoom = 64;
/// What a connection past the limit hears before it is closed.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
    "Content-Length: 0\r\n\r\n";
/// Descriptors beyond the connections: the service's connections, the listener, epoll, signals.
constexpr rlim_t kMaxParallelDescriptors = 256;
std::string_view headerOf(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? std::string_view(value) : std::string_view();
}

bool hasHeader(MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

/// True when a request says a body follows: a Content-Length above 0, or a chunked one.
bool declaresBody(MHD_Connection *connection) {
  const std::string_view length = headerOf(connection, "Content-Length");
  return hasHeader(connection, "Transfer-Encoding") ||
         (!length.empty() && length.find_first_not_of('0') != std::string_view::npos);
}

std::string peerOf(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  if (info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(info->client_addr)->sin_addr, text,
              sizeof text);
  else if (info->client_addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(info->client_addr)->sin6_addr, text,
              sizeof text);
  return text;
}

/// One open connection, for the deadline of the request it is reading.
struct ConnectionState {
  int fd = -1;
  /// Until then a whole request must have arrived: kConnectionTimeoutSeconds after the
  /// connection opened or its last answer went out. Past it the connection is shut.
  Clock::time_point deadline;
  bool answering = false; ///< a whole request is in: its answer is being made or sent
  bool shut = false;
};

/// One HTTP request, from its headers until libmicrohttpd is done with it.
struct RequestState {
  MHD_Connection *connection = nullptr;
  ConnectionState *connectionState = nullptr;
  Clock::time_point started = Clock::now();
  std::string peer;
  MCPRequest mcp;
  bool tooLarge = false;
  std::size_t pendingCalls = 0;
  bool suspended = false;
  bool cancelled = false;
  bool watched = false; ///< its socket is in the hang-up set
  int fd = -1;
  Clock::time_point heldSince;
};

class HTTPFront {
public:
  HTTPFront(const rpc::Context &context, const rpc::RemoteSettings &remote, std::size_t maxInFlight)
      : context_(context), remote_(remote), log_(STDERR_FILENO),
        http_(context.client.httpSettings()), calls_(context, http_, maxInFlight) {}

  ~HTTPFront() {
    if (daemon_) MHD_stop_daemon(daemon_);
    if (signals_ >= 0) close(signals_);
    if (hangUps_ >= 0) close(hangUps_);
  }

  int run() {
    if (remote_.auth == rpc::HTTPAuth::Tokens) {
      Expected<TokenSet> tokens = TokenSet::load(remote_.tokensFile);
      if (!tokens) return refuse("LUMAQUIST_HTTP_TOKENS_FILE", tokens.error().message());
      tokens_ = std::move(*tokens);
    }
    if (int status = start(); status != 0) return status;
    loop();
    return 0;
  }

private:
  static int refuse(std::string_view variable, const std::string &why) {
    std::fprintf(stderr, "Error: %.*s: %s\n", static_cast<int>(variable.size()), variable.data(),
                 why.c_str());
    return 1;
  }

  int start() {
    // The stop and reload signals are read in the loop, never taken by a handler.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: the soft limit grows to fit the connection limit and
    // the service's connections (as far as the hard limit allows).
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
      const rlim_t wanted = static_cast<rlim_t>(remote_.maxConnections) + kMaxParallelDescriptors;
      if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
      }
    }

    const rpc::ListenAddress &listen = *remote_.listen;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *address = nullptr;
    if (listen.v6) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(listen.port);
      inet_pton(AF_INET6, listen.host.c_str(), &v6.sin6_addr);
      address = reinterpret_cast<const sockaddr *>(&v6);
    } else {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(listen.port);
      inet_pton(AF_INET, listen.host.c_str(), &v4.sin_addr);
      address = reinterpret_cast<const sockaddr *>(&v4);
    }
    errno = 0;
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (listen.v6 ? MHD_USE_IPv6 : 0), listen.port,
        nullptr, nullptr, &HTTPFront::onRequest, this, MHD_OPTION_SOCK_ADDR, address,
        // Room past the limit, so that a connection past it is taken and refused with a status
        // (onConnection) instead of waiting unseen in the kernel's queue.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(remote_.maxConnections + kRefusalRoom),
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &HTTPFront::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &HTTPFront::onConnection, this,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_END);
    if (!daemon_) {
      const int reason = errno;
      return refuse("LUMAQUIST_HTTP_LISTEN",
                    "cannot listen on " + hostPort(listen.port) + ": " +
                        (reason ? std::strerror(reason) : "the server could not start"));
    }
    const MHD_DaemonInfo *port = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (!port || !epoll) return refuse("LUMAQUIST_HTTP_LISTEN", "the server could not start");
    epollFd_ = epoll->epoll_fd;
    std::fprintf(stderr, "http://%s/mcp\n", hostPort(port->port).c_str());
    std::fflush(stderr);
    return 0;
  }

  std::string hostPort(unsigned port) const {
    const rpc::ListenAddress &listen = *remote_.listen;
    return (listen.v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(port);
  }

  void loop() {
    for (;;) {
      calls_.startWaiting();
      if (draining_ && active_ == 0 && calls_.empty()) {
        log_.flush();
        return;
      }
      watched_.clear();
      watched_.push_back({epollFd_, POLLIN, 0});
      watched_.push_back({signals_, POLLIN, 0});
      watched_.push_back({hangUps_, POLLIN, 0});
      int timeoutMs = http_.watch(watched_);
      // libmicrohttpd's own timeout: 0 when it holds connections with work left over.
      MHD_UNSIGNED_LONG_LONG mhdTimeout = 0;
      const bool mhdTimed = MHD_get_timeout(daemon_, &mhdTimeout) == MHD_YES;
      if (mhdTimed) {
        const int mhdMs = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhdTimeout, 60000));
        timeoutMs = timeoutMs < 0 ? mhdMs : std::min(timeoutMs, mhdMs);
      }
      if (!held_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.front()->heldSince +
                                                                       kWatchAfter - Clock::now());
        const int leftMs =
            static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
      }
      // Request deadlines are looked at about once a second while connections are open.
      if (!connections_.empty() && (timeoutMs < 0 || timeoutMs > 1000)) timeoutMs = 1000;
      // Log lines wait for a page of them, or a tenth of a second: a write per request would
      // cost more than the request.
      if (log_.pending() > 0 && (timeoutMs < 0 || timeoutMs > kLogDelayMs)) timeoutMs = kLogDelayMs;
      const int ready = ::poll(watched_.data(), watched_.size(), timeoutMs);
      if (ready < 0 && errno != EINTR)
        http_.failAll(Error("cannot wait for the service's answers"));
      if (ready > 0 && watched_[1].revents) readSignals();
      http_.advance(std::span(watched_.data() + 3, ready > 0 ? watched_.size() - 3 : 0), finished_);
      resumed_ = false;
      for (service::ParallelHTTP::Finished &f : finished_)
        answer(f);
      finished_.clear();
      if (ready > 0 && watched_[2].revents) watchHangUps();
      watchLongHeld();
      // libmicrohttpd has work when its descriptor is ready, a connection was resumed, it said
      // so (a timeout of 0), or a timeout of its came (the wait ended with nothing ready).
      if (ready <= 0 || watched_[0].revents || resumed_ || (mhdTimed && mhdTimeout == 0))
        MHD_run(daemon_);
      shutLateConnections();
      const Clock::time_point now = Clock::now();
      if (log_.pending() >= kLogPageBytes || now >= nextLogFlush_) {
        log_.flush();
        nextLogFlush_ = now + std::chrono::milliseconds(kLogDelayMs);
      }
    }
  }

  /// Shuts every connection that let its request deadline pass (a slowloris, or an idle
  /// keep-alive); libmicrohttpd then closes it. At most once a second.
  void shutLateConnections() {
    const Clock::time_point now = Clock::now();
    if (now < nextDeadlineCheck_) return;
    nextDeadlineCheck_ = now + std::chrono::seconds(1);
    for (ConnectionState *c : connections_) {
      if (c->answering || c->shut || now < c->deadline) continue;
      c->shut = true;
      shutdown(c->fd, SHUT_RDWR);
    }
  }

  static void onConnection(void *self, MHD_Connection *connection, void **slot,
                           MHD_ConnectionNotificationCode code) {
    auto &front = *static_cast<HTTPFront *>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto *state = new ConnectionState;
      const MHD_ConnectionInfo *fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      state->fd = fd ? fd->connect_fd : -1;
      state->deadline = Clock::now() + std::chrono::seconds(kConnectionTimeoutSeconds);
      if (front.connections_.size() >= front.remote_.maxConnections && state->fd >= 0) {
        (void)::send(state->fd, kTooManyConnections.data(), kTooManyConnections.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(state->fd, SHUT_RDWR);
        state->shut = true;
      }
      front.connections_.push_back(state);
      *slot = state;
      return;
    }
    auto *state = static_cast<ConnectionState *>(*slot);
    std::erase(front.connections_, state);
    delete state;
    *slot = nullptr;
  }

  void readSignals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        reloadTokens();
      } else if (!draining_) {
        // Stop taking connections; the requests already read are still answered.
        draining_ = true;
        const MHD_socket listener = MHD_quiesce_daemon(daemon_);
        if (listener != MHD_INVALID_SOCKET) close(listener);
      }
    }
  }

  void reloadTokens() {
    if (remote_.auth != rpc::HTTPAuth::Tokens) return;
    Expected<TokenSet> tokens = TokenSet::load(remote_.tokensFile);
    if (!tokens) {
      log_.note("tokens: kept the " + std::to_string(tokens_.size()) +
                " tokens in use: " + tokens.error().message());
      return;
    }
    tokens_ = std::move(*tokens);
    log_.note("tokens: read " + std::to_string(tokens_.size()) + " tokens");
  }

  /// A client that closed the connection of a held request can never receive its answer: its
  /// calls end, and their transfers are aborted.
  void watchHangUps() {
    std::array<epoll_event, 64> events{};
    const int count = epoll_wait(hangUps_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < count; ++i) {
      auto *state = static_cast<RequestState *>(events[static_cast<std::size_t>(i)].data.ptr);
      cancelCalls(state);
      state->cancelled = true;
      resume(state);
    }
  }

  /// Starts watching the connections of requests held longer than kWatchAfter.
  void watchLongHeld() {
    const Clock::time_point due = Clock::now() - kWatchAfter;
    while (!held_.empty() && held_.front()->heldSince <= due) {
      RequestState *state = held_.front();
      held_.pop_front();
      if (state->suspended) watchHangUp(state, true);
    }
  }

  /// Watches a held request's connection for the client's hang-up, or stops watching it.
  void watchHangUp(RequestState *state, bool watch) {
    if (state->fd < 0 || state->watched == watch) return;
    state->watched = watch;
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.ptr = state;
    epoll_ctl(hangUps_, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, state->fd, &event);
  }

  void resume(RequestState *state) {
    if (!state->suspended) return;
    state->suspended = false;
    watchHangUp(state, false);
    MHD_resume_connection(state->connection);
    resumed_ = true;
  }

  void cancelCalls(RequestState *state) {
    calls_.cancelIf([state](const rpc::CallQueue::Entry &e) { return e.owner == state; });
    state->pendingCalls = 0;
  }

  void answer(service::ParallelHTTP::Finished &finished) {
    std::optional<rpc::CallQueue::Entry> call = calls_.finished(finished.ticket);
    if (!call) return;
    auto *state = static_cast<RequestState *>(const_cast<void *>(call->owner));
    state->mcp.replies[call->slot] =
        bodyOf(rpc::finishCall(context_, std::move(call->id), *call->call,
                               service::APIClient::answerOf(std::move(finished.result))));
    if (--state->pendingCalls == 0) {
      composeReply(state->mcp);
      resume(state);
    }
  }

  static MHD_Result onRequest(void *self, MHD_Connection *connection, const char *url,
                              const char *method, const char *, const char *uploadData,
                              size_t *uploadSize, void **slot) {
    return static_cast<HTTPFront *>(self)->handle(connection, url, method, uploadData, uploadSize,
                                                  slot);
  }

  static void onCompleted(void *self, MHD_Connection *, void **slot, MHD_RequestTerminationCode) {
    static_cast<HTTPFront *>(self)->completed(static_cast<RequestState *>(*slot));
    *slot = nullptr;
  }

  MHD_Result handle(MHD_Connection *connection, const char *url, const char *method,
                    const char *uploadData, size_t *uploadSize, void **slot) {
    auto *state = static_cast<RequestState *>(*slot);
    if (!state) {
      state = new RequestState;
      *slot = state;
      ++active_;
      state->connection = connection;
      if (const MHD_ConnectionInfo *info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        state->connectionState = static_cast<ConnectionState *>(info->socket_context);
      state->mcp.method = method;
      state->mcp.path = url;
      state->peer = peerOf(connection);
      const HeaderLookup header =
          [connection](const char *name) -> std::optional<std::string_view> {
        const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        if (!value) return std::nullopt;
        return std::string_view(value);
      };
      if (!refusedByHead(state->mcp, header, Gate{remote_, tokens_, draining_}))
        return MHD_YES; // the body comes next
      // A request that carries a body it may not deliver is answered now, and its connection
      // closes after the answer; one without a body keeps its connection, answered at the
      // next call, once libmicrohttpd has the request whole.
      if (declaresBody(connection)) return send(state);
      return MHD_YES;
    }
    if (state->cancelled) return MHD_NO;
    if (state->mcp.status != 0) return send(state);
    if (*uploadSize > 0) {
      if (!state->tooLarge && state->mcp.body.size() + *uploadSize <= kMaxRequestBytes)
        state->mcp.body.append(uploadData, *uploadSize);
      else
        state->tooLarge = true;
      *uploadSize = 0;
      return MHD_YES;
    }
    if (state->connectionState) state->connectionState->answering = true;
    if (state->tooLarge) {
      state->mcp.status = MHD_HTTP_CONTENT_TOO_LARGE;
      state->mcp.reply = errorBody("Request body too large");
      return send(state);
    }
    std::vector<QueuedCall> calls = answerBody(context_, state->mcp);
    if (calls.empty()) return send(state);
    for (QueuedCall &c : calls)
      calls_.push({state, c.slot, std::move(c.id), std::move(c.prepared)});
    state->pendingCalls = calls.size();
    state->suspended = true;
    const MHD_ConnectionInfo *fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state->fd = fd ? fd->connect_fd : -1;
    // Most calls end within milliseconds: only a call still held after kWatchAfter has its
    // socket watched for the client's hang-up, which spares the quick ones two system calls.
    state->heldSince = Clock::now();
    held_.push_back(state);
    MHD_suspend_connection(connection);
    return MHD_YES;
  }

  /// Queues the answer the request's status and reply make.
  MHD_Result send(RequestState *state) {
    const MCPRequest &mcp = state->mcp;
    MHD_Response *response = MHD_create_response_from_buffer(
        mcp.reply.size(), const_cast<char *>(mcp.reply.data()), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    if (mcp.status == MHD_HTTP_METHOD_NOT_ALLOWED)
      MHD_add_response_header(response, "Allow", mcp.path == "/healthz" ? "GET, HEAD" : "POST");
    if (mcp.status == MHD_HTTP_UNAUTHORIZED)
      MHD_add_response_header(response, "WWW-Authenticate", "Bearer realm=\"lumaquist-mcp\"");
    if (!mcp.reply.empty())
      MHD_add_response_header(response, "Content-Type",
                              mcp.path == "/healthz" ? "text/plain" : "application/json");
    const MHD_Result queued = MHD_queue_response(state->connection, mcp.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  void completed(RequestState *state) {
    if (!state) return;
    if (ConnectionState *c = state->connectionState) {
      c->answering = false;
      c->deadline = Clock::now() + std::chrono::seconds(kConnectionTimeoutSeconds);
    }
    cancelCalls(state);
    if (state->suspended) watchHangUp(state, false);
    std::erase(held_, state);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->started);
    const MCPRequest &mcp = state->mcp;
    std::string line = "http peer=" + state->peer;
    line.append(" method=").append(rpc::CallLog::textField(mcp.method));
    line.append(" path=").append(rpc::CallLog::textField(mcp.path));
    line.append(" status=").append(state->cancelled ? "closed" : std::to_string(mcp.status));
    line.append(" rpc=").append(mcp.rpcMethod.empty() ? "-"
                                                      : rpc::CallLog::textField(mcp.rpcMethod));
    line.append(" tool=").append(mcp.tool.empty() ? "-" : rpc::CallLog::textField(mcp.tool));
    line.append(" bytes=").append(std::to_string(mcp.reply.size()));
    line.append(" ms=").append(std::to_string(ms.count()));
    log_.note(line);
    delete state;
    --active_;
  }

  const rpc::Context &context_;
  const rpc::RemoteSettings &remote_;
  rpc::CallLog log_;
  service::ParallelHTTP http_;
  TokenSet tokens_;
  MHD_Daemon *daemon_ = nullptr;
  int epollFd_ = -1;
  int signals_ = -1;
  bool draining_ = false;
  std::size_t active_ = 0; ///< requests libmicrohttpd has not finished with
  rpc::CallQueue calls_;
  /// The connections of requests held for their calls, watched for the client's hang-up.
  int hangUps_ = epoll_create1(EPOLL_CLOEXEC);
  std::deque<RequestState *> held_; ///< held requests not yet watched, oldest first
  std::vector<service::ParallelHTTP::Finished> finished_;
  std::vector<pollfd> watched_;
  std::vector<ConnectionState *> connections_; ///< every open connection
  Clock::time_point nextDeadlineCheck_;
  Clock::time_point nextLogFlush_;
  bool resumed_ = false; ///< a connection was resumed since libmicrohttpd last ran
};

} // namespace

int runHTTP(const rpc::Context &context, const rpc::RemoteSettings &remote,
            std::size_t maxInFlight) {
  HTTPFront front(context, remote, maxInFlight);
  return front.run();
}

} // namespace lumaquist::serve
