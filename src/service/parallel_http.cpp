#include "service/parallel_http.h"

#include "service/exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumaquist::service {

namespace {

using Clock = std::chrono::steady_clock;

struct MultiDeleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};

} // namespace

/// The multi handle, the requests in flight, and what libcurl asked to be watched: its sockets
/// (through the socket callback, kept in an epoll set) and its next timeout (through the timer
/// callback).
struct ParallelHTTP::State {
  /// A request in flight: its state and the easy handle its transfers run on.
  struct Running {
    Ticket ticket;
    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<EasyHandle> handle;
  };

  explicit State(const HTTPSettings &s)
      : settings(s), epoll(epoll_create1(EPOLL_CLOEXEC)), multi(curl_multi_init()) {
    if (!multi) return;
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
  }
  ~State() {
    // Handles leave the multi handle before either is cleaned up.
    for (Running &r : running)
      curl_multi_remove_handle(multi.get(), r.handle->curl.get());
    // The pool's connections close (through onClose) while the epoll set is still open.
    multi.reset();
    if (epoll >= 0) close(epoll);
  }

  /// A socket in the epoll set: the events it is registered for, and whether libcurl still
  /// watches it. A kept-alive connection between two transfers rests in the set, so the next
  /// transfer on it asks the kernel nothing.
  struct Registered {
    curl_socket_t socket;
    std::uint32_t events;
    bool resting;
  };

  Registered *registered(curl_socket_t socket) {
    const auto it = std::find_if(sockets.begin(), sockets.end(),
                                 [socket](const Registered &r) { return r.socket == socket; });
    return it == sockets.end() ? nullptr : &*it;
  }

  void unregister(curl_socket_t socket) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
    std::erase_if(sockets, [socket](const Registered &r) { return r.socket == socket; });
  }

  /// Keeps the epoll set in step with what libcurl asks to be watched. A socket libcurl stops
  /// watching stays in the set while it waits only to be read (an idle connection is silent);
  /// anything it then hears takes it out, so a closing peer cannot keep the wait awake.
  static int onSocket(CURL *, curl_socket_t socket, int what, void *self, void *) {
    auto &state = *static_cast<State *>(self);
    Registered *known = state.registered(socket);
    if (what == CURL_POLL_REMOVE) {
      // Only a connection's socket rests: libcurl closes it through onClose, which takes it
      // out. Others (a resolver's wake-up pair) it closes on its own, and their number may
      // come back as a new socket's.
      if (known && known->events == EPOLLIN && state.isConnection(socket))
        known->resting = true;
      else if (known)
        state.unregister(socket);
      return 0;
    }
    epoll_event event{};
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    event.data.fd = socket;
    if (known) {
      known->resting = false;
      if (known->events == event.events) return 0;
      known->events = event.events;
      if (epoll_ctl(state.epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT)
        epoll_ctl(state.epoll, EPOLL_CTL_ADD, socket, &event);
      return 0;
    }
    if (epoll_ctl(state.epoll, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST)
      epoll_ctl(state.epoll, EPOLL_CTL_MOD, socket, &event);
    state.sockets.push_back({socket, event.events, false});
    return 0;
  }

  bool isConnection(curl_socket_t socket) const {
    return std::find(connections.begin(), connections.end(), socket) != connections.end();
  }

  /// libcurl opens each connection's socket here (as it would itself), so a socket that may
  /// rest is known to close through onClose.
  static curl_socket_t onOpen(void *self, curlsocktype, curl_sockaddr *address) {
    auto &state = *static_cast<State *>(self);
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    try {
      state.connections.push_back(socket);
    } catch (const std::bad_alloc &) {
      close(socket);
      return CURL_SOCKET_BAD;
    }
    return socket;
  }

  /// libcurl closes a connection's socket here, so the set never holds a number that a later
  /// socket may reuse.
  static int onClose(void *self, curl_socket_t socket) {
    auto &state = *static_cast<State *>(self);
    std::erase_if(state.sockets, [socket](const Registered &r) { return r.socket == socket; });
    std::erase(state.connections, socket);
    return close(socket);
  }

  static int onTimer(CURLM *, long timeoutMs, void *self) {
    auto &timer = static_cast<State *>(self)->timer;
    if (timeoutMs < 0)
      timer.reset();
    else
      timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  /// An easy handle with the fixed options set, from the pool or new.
  std::unique_ptr<EasyHandle> takeHandle() {
    if (idleHandles.empty()) {
      auto handle = std::make_unique<EasyHandle>(settings);
      if (handle->curl) {
        curl_easy_setopt(handle->curl.get(), CURLOPT_OPENSOCKETFUNCTION, onOpen);
        curl_easy_setopt(handle->curl.get(), CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(handle->curl.get(), CURLOPT_CLOSESOCKETFUNCTION, onClose);
        curl_easy_setopt(handle->curl.get(), CURLOPT_CLOSESOCKETDATA, this);
      }
      return handle;
    }
    std::unique_ptr<EasyHandle> handle = std::move(idleHandles.back());
    idleHandles.pop_back();
    return handle;
  }

  /// Hands `r` over to the multi handle, or finishes it when that fails.
  void add(Running r) {
    if (const CURLMcode code = curl_multi_add_handle(multi.get(), r.handle->curl.get());
        code != CURLM_OK) {
      r.exchange->fail(Error(curl_multi_strerror(code)));
      finish(std::move(r));
      return;
    }
    running.push_back(std::move(r));
  }

  void finish(Running r) {
    early.push_back({r.ticket, r.exchange->takeResult()});
    idleHandles.push_back(std::move(r.handle));
  }

  /// Takes the transfers libcurl reports as done: a request moves to its next hop, or ends.
  void collect(std::vector<Finished> &finished) {
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto it = std::find_if(running.begin(), running.end(), [&](const Running &r) {
        return r.handle->curl.get() == message->easy_handle;
      });
      if (it == running.end()) continue;
      const CURLcode code = message->data.result;
      Running r = std::move(*it);
      running.erase(it);
      curl_multi_remove_handle(multi.get(), r.handle->curl.get());
      if (r.exchange->advance(*r.handle, code) == Exchange::Next::Transfer)
        add(std::move(r));
      else
        finish(std::move(r));
    }
    for (Finished &f : early)
      finished.push_back(std::move(f));
    early.clear();
  }

  /// Fails every request in flight with the message of a machinery failure.
  void failAll(const Error &error) {
    std::vector<Running> touched = std::move(running);
    running.clear();
    for (Running &r : touched) {
      curl_multi_remove_handle(multi.get(), r.handle->curl.get());
      r.exchange->fail(error);
      finish(std::move(r));
    }
  }

  const HTTPSettings &settings;
  /// The sockets libcurl asked to be watched, as one descriptor for the caller's wait; declared
  /// before the multi handle, which closes its connections through them.
  int epoll = -1;
  std::vector<Registered> sockets;
  std::vector<curl_socket_t> connections; ///< opened through onOpen and not yet closed
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::vector<Running> running;
  std::vector<Finished> early; ///< ended outside a transfer, reported at the next run()
  std::vector<std::unique_ptr<EasyHandle>> idleHandles;
  std::vector<epoll_event> events; ///< one wait's ready sockets, kept for its memory
  std::optional<Clock::time_point> timer;
  Ticket nextTicket = 1;
};

ParallelHTTP::ParallelHTTP(const HTTPSettings &settings)
    : state_(std::make_unique<State>(settings)) {}
ParallelHTTP::~ParallelHTTP() = default;

ParallelHTTP::Ticket ParallelHTTP::start(const HTTPRequest &request) {
  State &s = *state_;
  State::Running r{s.nextTicket++, std::make_unique<Exchange>(request, s.settings), s.takeHandle()};
  const Ticket ticket = r.ticket;
  if (!s.multi) {
    r.exchange->fail(Error("cannot create a transfer pool"));
    s.finish(std::move(r));
  } else if (r.exchange->start(*r.handle) == Exchange::Next::Transfer) {
    s.add(std::move(r));
  } else {
    s.finish(std::move(r));
  }
  return ticket;
}

void ParallelHTTP::cancel(Ticket ticket) {
  State &s = *state_;
  const auto running =
      std::find_if(s.running.begin(), s.running.end(),
                   [ticket](const State::Running &r) { return r.ticket == ticket; });
  if (running != s.running.end()) {
    // Removing a handle in the middle of its transfer aborts it and closes its connection.
    curl_multi_remove_handle(s.multi.get(), running->handle->curl.get());
    s.idleHandles.push_back(std::move(running->handle));
    s.running.erase(running);
    return;
  }
  s.early.erase(std::remove_if(s.early.begin(), s.early.end(),
                               [ticket](const Finished &f) { return f.ticket == ticket; }),
                s.early.end());
}

bool ParallelHTTP::idle() const {
  return state_->running.empty() && state_->early.empty();
}

int ParallelHTTP::watch(std::vector<pollfd> &watched) const {
  const State &s = *state_;
  if (s.epoll >= 0) watched.push_back({s.epoll, POLLIN, 0});
  if (!s.early.empty()) return 0;
  if (!s.timer) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.timer - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void ParallelHTTP::failAll(const Error &error) {
  state_->failAll(error);
}

void ParallelHTTP::advance(std::span<const pollfd> polled, std::vector<Finished> &finished) {
  State &s = *state_;
  int running = 0;
  const bool ready = std::any_of(polled.begin(), polled.end(),
                                 [&](const pollfd &p) { return p.fd == s.epoll && p.revents; });
  if (ready) {
    s.events.resize(std::max<std::size_t>(s.events.size(), 64));
    const int count = epoll_wait(s.epoll, s.events.data(), static_cast<int>(s.events.size()), 0);
    for (int i = 0; i < count; ++i) {
      const epoll_event &e = s.events[static_cast<std::size_t>(i)];
      if (State::Registered *known = s.registered(e.data.fd); known && known->resting) {
        s.unregister(e.data.fd);
        continue;
      }
      const int action = (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR) ? CURL_CSELECT_IN : 0) |
                         (e.events & (EPOLLOUT | EPOLLERR) ? CURL_CSELECT_OUT : 0) |
                         (e.events & EPOLLERR ? CURL_CSELECT_ERR : 0);
      if (const CURLMcode code =
              curl_multi_socket_action(s.multi.get(), e.data.fd, action, &running);
          code != CURLM_OK)
        s.failAll(Error(curl_multi_strerror(code)));
    }
  }
  if (s.timer && *s.timer <= Clock::now()) {
    s.timer.reset();
    if (const CURLMcode code =
            curl_multi_socket_action(s.multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
        code != CURLM_OK)
      s.failAll(Error(curl_multi_strerror(code)));
  }
  s.collect(finished);
}

} // namespace lumaquist::service
