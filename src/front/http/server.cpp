// The server: the daemon, the signals and the one loop. This is the only file libmicrohttpd
// calls into; each call is handed on to the connection table or to the request's exchange.
#include "front/http/server.h"

#include "base/clock.h"
#include "base/text.h"
#include "core/call_runner.h"
#include "core/metrics.h"
#include "front/http/auth/auth.h"
#include "front/http/auth/oauth.h"
#include "front/http/body_budget.h"
#include "front/http/connections.h"
#include "front/http/drain.h"
#include "front/http/exchange.h"
#include "front/http/hang_ups.h"
#include "front/http/routes.h"
#include "front/http/tokens.h"
#include "front/http/wait_set.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace lumaquist::http {

namespace {

/// Each connection's memory for its request line and headers: larger headers get 431.
constexpr std::size_t kConnectionMemory = std::size_t{16} << 10;
/// Connections taken past LUMAQUIST_HTTP_MAX_CONNECTIONS only to be refused.
constexpr std::size_t kRefusalRoom = 64;
/// Descriptors beyond the connections: the service's connections, the listener, epoll, signals.
constexpr rlim_t kMaxParallelDescriptors = 256;

class Server;

/// One listening address: its daemon and its routes.
struct Listener {
  Server &server;
  Routes routes;
  MHD_Daemon *daemon = nullptr;
  int epollFd = -1;
};

class Server final : public ExchangeHost {
public:
  Server(const core::Context &context, const config::RemoteSettings &remote,
         std::size_t maxInFlight, core::CallLog &log)
      : context_(context), remote_(remote), log_(log), clock_(steadyClock()),
        calls_(context, {.maxInFlight = maxInFlight}, &log, clock_),
        quota_(remote.callsPerMinute, clock_), policy_(remote.policy), tokens_(remote.tokens),
        metricsTokens_(remote.metricsTokens), connections_(clock_, remote.maxConnections),
        hangUps_(clock_), drain_(clock_, remote.drainDelay, context.client.httpSettings().timeout),
        parts_{context, remote,       calls_,   quota_, log,   clock_,
               bodies_, connections_, hangUps_, ids_,   *this, policy_} {}

  ~Server() {
    for (const std::unique_ptr<Listener> &l : listeners_)
      if (l->daemon) MHD_stop_daemon(l->daemon);
    if (signals_ >= 0) close(signals_);
  }

  int run() {
    switch (remote_.auth) {
    case config::HTTPAuth::None:
      auth_ = openAuth();
      break;
    case config::HTTPAuth::Tokens:
      auth_ = tokensAuth(tokens_);
      break;
    case config::HTTPAuth::ServiceKey:
      auth_ = serviceKeyAuth();
      break;
    case config::HTTPAuth::OAuth:
      oauth_ =
          std::make_unique<OAuthGate>(remote_.oauth, context_.client.httpSettings(), log_, clock_);
      auth_ = oauthAuth(*oauth_);
      break;
    }
    metricsAuth_ = remote_.metricsTokensFile.empty() ? openAuth() : tokensAuth(metricsTokens_);
    takeSignals();
    listeners_.push_back(std::make_unique<Listener>(Listener{
        *this,
        Routes(mainRoutes(remote_, context_.tools.views), "Not Found: the MCP endpoint is /mcp",
               remote_, *auth_, oauth_.get(), view()),
    }));
    if (int status = listen(*listeners_.back(), *remote_.listen, "LUMAQUIST_HTTP_LISTEN", "/mcp");
        status != 0)
      return status;
    if (remote_.metricsListen) {
      // An address for /metrics alone, as exporters keep an admin port: its scraper holds no
      // credential that can call a tool.
      listeners_.push_back(std::make_unique<Listener>(Listener{
          *this,
          Routes(metricsRoutes(), "Not Found: this address serves /metrics only", remote_,
                 *metricsAuth_, nullptr, view()),
      }));
      if (int status = listen(*listeners_.back(), *remote_.metricsListen,
                              "LUMAQUIST_HTTP_METRICS_LISTEN", "/metrics");
          status != 0)
        return status;
    }
    if (policy_) log_.note("policy: read " + describe(*policy_));
    expectSeries();
    if (oauth_) oauth_->start();
    loop();
    log_.flush();
    // A second signal ends the drain short: the status says which signal did.
    return stoppedBy_ == 0 ? 0 : 128 + stoppedBy_;
  }

  // ExchangeHost
  void resume(Exchange &exchange) override {
    MHD_resume_connection(exchange.connection());
    resumed_ = true;
  }
  void waitForAuth(Exchange &exchange) override { authHeld_.push_back(&exchange); }
  void forget(Exchange &exchange) override { std::erase(authHeld_, &exchange); }
  void callEnded() override {
    if (drain_.draining()) ++drainAnswered_;
  }
  bool draining() const override { return drain_.draining(); }

  /// The /metrics text now: the counters and the server's gauges, read at this moment.
  std::string metricsText() const {
    if (!context_.metrics) return "";
    core::MetricsNow now{.callsRunning = calls_.running(),
                         .callsWaiting = calls_.waiting(),
                         .connectionsOpen = connections_.open(),
                         .logLinesDropped = log_.droppedInAll(),
                         .draining = drain_.draining()};
    for (std::size_t i = 0; i < core::kSlowCallSeconds.size(); ++i)
      now.callsRunningLongerThan[i] =
          calls_.runningLongerThan(std::chrono::seconds(core::kSlowCallSeconds[i]));
    if (oauth_) now.oauth = oauth_->health();
    now.process = core::readProcess();
    return context_.metrics->text(now);
  }

  /// Why calls cannot be served now ("" when they can): the drain began, the issuer's keys are
  /// not held yet, or no tokens were read.
  std::string notReady() const {
    if (drain_.draining()) return "draining";
    if (oauth_ && !oauth_->keysHeld()) return "the OAuth issuer's keys are not held";
    if (remote_.auth == config::HTTPAuth::Tokens && tokens_.size() == 0) return "no tokens read";
    return "";
  }

private:
  ServerView view() const {
    return {drain_, [this] { return metricsText(); }, [this] { return notReady(); }};
  }

  /// Makes the series of what the listeners serve, at zero, before the first request.
  void expectSeries() {
    core::Metrics *metrics = context_.metrics;
    if (!metrics) return;
    for (const std::unique_ptr<Listener> &l : listeners_)
      for (const Route &row : l->routes.rows()) {
        if (row.handler == Handler::NotServed) continue;
        forEachListEntry(row.methods, [&](std::string_view method) {
          metrics->serves(routeLabel(row), method);
          return true;
        });
        if (row.cors) metrics->serves(routeLabel(row), "OPTIONS");
      }
    if (remote_.auth == config::HTTPAuth::Tokens) metrics->reloads("tokens");
    if (!remote_.metricsTokensFile.empty()) metrics->reloads("metrics-tokens");
  }

  static int refuse(std::string_view variable, const std::string &why) {
    std::fputs((config::refusal(variable, Error(why)).message() + "\n").c_str(), stderr);
    return 1;
  }

  /// The stop and reload signals are read in the loop, never taken by a handler.
  void takeSignals() {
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
      const rlim_t wanted =
          static_cast<rlim_t>(remote_.maxConnections + kRefusalRoom) + kMaxParallelDescriptors;
      if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
      }
    }
  }

  static std::string hostPort(const config::ListenAddress &listen, unsigned port) {
    return (listen.v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(port);
  }

  /// Starts `listener`'s daemon on `address`; writes the URL of `path` it serves once bound.
  int listen(Listener &listener, const config::ListenAddress &address, std::string_view variable,
             std::string_view path) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *bound = nullptr;
    if (address.v6) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(address.port);
      std::memcpy(&v6.sin6_addr, address.bytes.data(), sizeof v6.sin6_addr);
      bound = reinterpret_cast<const sockaddr *>(&v6);
    } else {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(address.port);
      std::memcpy(&v4.sin_addr, address.bytes.data(), sizeof v4.sin_addr);
      bound = reinterpret_cast<const sockaddr *>(&v4);
    }
    errno = 0;
    listener.daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | (address.v6 ? MHD_USE_IPv6 : 0),
        address.port, nullptr, nullptr, &Server::onRequest, &listener, MHD_OPTION_SOCK_ADDR, bound,
        // Room past the limit, so that a connection past it is taken and told 503
        // (onConnection) instead of waiting unseen in the kernel's queue.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(remote_.maxConnections + kRefusalRoom),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(ConnectionTable::kTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &Server::onCompleted, &listener, MHD_OPTION_NOTIFY_CONNECTION, &Server::onConnection,
        &listener, MHD_OPTION_URI_LOG_CALLBACK, &Server::onTarget, &listener,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_END);
    if (!listener.daemon) {
      const int reason = errno;
      return refuse(variable, "cannot listen on " + hostPort(address, address.port) + ": " +
                                  (reason ? std::strerror(reason) : "the server could not start"));
    }
    const MHD_DaemonInfo *port = MHD_get_daemon_info(listener.daemon, MHD_DAEMON_INFO_BIND_PORT);
    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(listener.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (!port || !epoll) return refuse(variable, "the server could not start");
    listener.epollFd = epoll->epoll_fd;
    log_.serving("http://" + hostPort(address, port->port) + std::string(path));
    return 0;
  }

  /// The requests whose heads are in and that are not yet done with (a head still arriving is
  /// a connection's, not a request's).
  std::size_t requestsInProgress() const {
    return static_cast<std::size_t>(
        std::count_if(exchanges_.begin(), exchanges_.end(),
                      [](const Exchange *e) { return e->phase() != Exchange::Phase::Head; }));
  }

  /// Tightens a wait's timeout to end by `due`.
  void tighten(int &timeoutMs, Clock::TimePoint due) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock_.now());
    const int leftMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
    timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
  }

  void loop() {
    const std::size_t daemons = listeners_.size();
    // The wait's fixed descriptors: each daemon's, the signals, the hang-ups; then the calls'.
    const std::size_t fixed = daemons + 2;
    for (;;) {
      if (drain_.draining() && drainStep()) return;
      watched_.clear();
      for (const std::unique_ptr<Listener> &l : listeners_)
        watched_.push_back({l->epollFd, POLLIN, 0});
      watched_.push_back({signals_, POLLIN, 0});
      watched_.push_back({hangUps_.fd(), POLLIN, 0});
      int timeoutMs = calls_.watch(watched_);
      // The gate's descriptors follow the calls': each hears only its own after the wait.
      const std::size_t gateAt = watched_.size();
      if (oauth_)
        if (const int gateMs = oauth_->watch(watched_); gateMs >= 0)
          tighten(timeoutMs, clock_.now() + std::chrono::milliseconds(gateMs));
      // libmicrohttpd's own timeout: 0 when it holds connections with work left over.
      bool mhdNow = false;
      for (const std::unique_ptr<Listener> &l : listeners_) {
        MHD_UNSIGNED_LONG_LONG mhdTimeout = 0;
        if (MHD_get_timeout(l->daemon, &mhdTimeout) != MHD_YES) continue;
        tighten(timeoutMs, clock_.now() + std::chrono::milliseconds(mhdTimeout));
        mhdNow = mhdNow || mhdTimeout == 0;
      }
      if (const std::optional<Clock::TimePoint> due = hangUps_.nextDue()) tighten(timeoutMs, *due);
      // Request deadlines are looked at about once a second while connections are open.
      if (!connections_.empty()) tighten(timeoutMs, clock_.now() + std::chrono::seconds(1));
      if (const std::optional<Clock::TimePoint> due = drain_.nextEvent()) tighten(timeoutMs, *due);
      // When libmicrohttpd has work at once, every other turn runs it without asking the
      // kernel first: a wait of 0 would only delay it, and the next turn looks at everything.
      const bool skipWait = timeoutMs == 0 && mhdNow && !waitSkipped_;
      waitSkipped_ = skipWait;
      const int ready = skipWait ? 0 : waitSet_.wait(watched_, timeoutMs);
      if (ready > 0 && watched_[daemons].revents) readSignals();
      if (stoppedBy_ != 0) return stop();
      resumed_ = false;
      const bool waitFailed = ready < 0 && errno != EINTR;
      calls_.advance(std::span(watched_.data() + fixed, ready > 0 ? gateAt - fixed : 0),
                     waitFailed);
      if (oauth_) {
        oauth_->advance(
            std::span(watched_.data() + gateAt, ready > 0 ? watched_.size() - gateAt : 0),
            waitFailed);
        judgeHeldTokens();
      }
      if (ready > 0 && watched_[daemons + 1].revents)
        for (Exchange *exchange : hangUps_.hungUp()) {
          exchange->hungUp();
          hangUps_.forget(*exchange);
          resume(*exchange);
        }
      hangUps_.watchLongHeld();
      // libmicrohttpd has work when its descriptor is ready, a connection was resumed, it said
      // so (a timeout of 0), or a timeout of its came (the wait ended with nothing ready).
      for (std::size_t i = 0; i < daemons; ++i)
        if (ready <= 0 || watched_[i].revents || resumed_ || mhdNow) MHD_run(listeners_[i]->daemon);
      shutLateConnections();
    }
  }

  /// A second stop signal: every held request is closed (its calls end) and resumed, so that
  /// libmicrohttpd holds no suspended connection when it stops; the loop ends.
  void stop() {
    for (Exchange *exchange : exchanges_)
      if (exchange->held()) {
        exchange->abandon();
        hangUps_.forget(*exchange);
        resume(*exchange);
      }
    authHeld_.clear();
    for (const std::unique_ptr<Listener> &l : listeners_)
      MHD_run(l->daemon);
  }

  /// Shuts every connection that let its request deadline pass (a slowloris, an idle
  /// keep-alive, a refused connection that sent nothing); libmicrohttpd then closes it. At most
  /// once a second.
  void shutLateConnections() {
    const Clock::TimePoint now = clock_.now();
    if (now < nextDeadlineCheck_) return;
    nextDeadlineCheck_ = now + std::chrono::seconds(1);
    connections_.shutLate();
  }

  void readSignals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        reloadTokens();
      } else if (drain_.draining()) {
        log_.note("drain: a second signal: stopping now, " + std::to_string(requestsInProgress()) +
                  " requests unanswered");
        stoppedBy_ = static_cast<int>(info.ssi_signo);
      } else {
        beginDrain(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }
  }

  /// The drain: /healthz says 503 and every answer closes its connection at once; after
  /// LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS (at once without one) the listener closes and so do idle
  /// connections (during the delay a balancer may still send on them); the requests already
  /// arriving are answered; calls still running at the deadline are answered with an error.
  void beginDrain(std::string_view signal) {
    drain_.begin();
    log_.note("drain: began on " + std::string(signal) + ": " +
              std::to_string(requestsInProgress()) + " requests and " +
              std::to_string(calls_.running() + calls_.waiting()) +
              " calls in progress; listener closes in " +
              std::to_string(remote_.drainDelay.count()) + " s");
  }

  /// Moves the drain on; true once it is over.
  bool drainStep() {
    const Drain::Step step =
        drain_.advance(requestsInProgress() == 0 && calls_.idle(), !calls_.idle());
    if (step.closeListener) {
      for (const std::unique_ptr<Listener> &l : listeners_) {
        const MHD_socket listener = MHD_quiesce_daemon(l->daemon);
        if (listener != MHD_INVALID_SOCKET) close(listener);
      }
      // Idle connections close with it: what a client sends next goes to a fresh connection.
      connections_.shutIdle();
    }
    if (step.endCalls) {
      log_.note("drain: deadline passed: " + std::to_string(calls_.running() + calls_.waiting()) +
                " calls answered with an error");
      calls_.endAll("the server stopped before the answer arrived");
    }
    if (!step.over) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(drain_.elapsed());
    log_.note("drain: ended after " + std::to_string(ms.count()) +
              " ms: " + std::to_string(drainAnswered_) + " calls answered, " +
              std::to_string(requestsInProgress()) + " requests unanswered");
    return true;
  }

  void reloadTokens() {
    if (remote_.auth == config::HTTPAuth::Tokens) reload(remote_.tokensFile, tokens_, "tokens");
    if (!remote_.metricsTokensFile.empty())
      reload(remote_.metricsTokensFile, metricsTokens_, "metrics tokens");
    if (policy_) reloadPolicy();
  }

  /// Reads the policy file again; a bad file keeps the policy in use. Requests already being
  /// answered keep the one they started with. The note names each key by its digest alone.
  void reloadPolicy() {
    Expected<config::Policy> fresh = config::Policy::load(remote_.policyFile);
    if (!fresh) {
      log_.note("policy: kept the " + std::to_string(policy_->rules().size()) +
                " rules in use: " + fresh.error().message());
      return;
    }
    log_.note("policy: read " + describe(*fresh));
    policy_ = std::make_shared<const config::Policy>(std::move(*fresh));
  }

  /// "N rules, default allow|deny", and each key by its rule and digest (never the key).
  static std::string describe(const config::Policy &policy) {
    std::string text = std::to_string(policy.rules().size()) + " rules, default ";
    text += policy.deniesUnmatched() ? "deny" : "allow";
    bool first = true;
    for (const config::PolicyRule &rule : policy.rules()) {
      if (rule.keyDigest.empty()) continue;
      text.append(first ? "; keys " : " ").append(rule.name).append("=").append(rule.keyDigest);
      first = false;
    }
    return text;
  }

  /// Reads `path` again into `tokens`; a file that cannot be read keeps the tokens in use.
  void reload(const std::string &path, TokenSet &tokens, std::string_view what) {
    Expected<TokenSet> fresh = TokenSet::load(path);
    if (context_.metrics)
      context_.metrics->tokensReloaded(&tokens == &tokens_ ? "tokens" : "metrics-tokens",
                                       static_cast<bool>(fresh));
    if (!fresh) {
      log_.note(std::string(what) + ": kept the " + std::to_string(tokens.size()) +
                " tokens in use: " + fresh.error().message());
      return;
    }
    tokens = std::move(*fresh);
    log_.note(std::string(what) + ": read " + std::to_string(tokens.size()) + " tokens");
  }

  /// Judges again the callers of the requests held for the issuer, once it told more. A
  /// request decided either way is resumed: libmicrohttpd calls back for it, and it is
  /// refused, or answered as any request let in.
  void judgeHeldTokens() {
    if (authHeld_.empty() || oauth_->generation() == judgedAt_) return;
    judgedAt_ = oauth_->generation();
    std::vector<Exchange *> held;
    held.swap(authHeld_);
    for (Exchange *exchange : held) {
      if (exchange->judgeAgain())
        resume(*exchange);
      else
        authHeld_.push_back(exchange);
    }
  }

  // libmicrohttpd's callbacks.

  static void onConnection(void *cls, MHD_Connection *connection, void **slot,
                           MHD_ConnectionNotificationCode code) {
    Server &server = static_cast<Listener *>(cls)->server;
    const MHD_ConnectionInfo *fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      try {
        *slot = &server.connections_.opened(fd ? fd->connect_fd : -1);
      } catch (const std::bad_alloc &) {
        *slot = nullptr;
        if (fd) shutdown(fd->connect_fd, SHUT_RDWR);
      }
      return;
    }
    if (auto *c = static_cast<Connection *>(*slot)) server.connections_.closed(*c);
    *slot = nullptr;
  }

  /// A request line came: its exchange begins with the target as sent (libmicrohttpd hands
  /// the access call a decoded path), so the log shows what the client wrote.
  static void *onTarget(void *cls, const char *uri, MHD_Connection *) {
    Listener &listener = *static_cast<Listener *>(cls);
    try {
      auto exchange = std::make_unique<Exchange>(listener.server.parts_, listener.routes, uri);
      listener.server.exchanges_.insert(exchange.get());
      return exchange.release();
    } catch (const std::bad_alloc &) {
      return nullptr; // the access call tries again
    }
  }

  static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url,
                              const char *method, const char *, const char *uploadData,
                              size_t *uploadSize, void **slot) {
    Listener &listener = *static_cast<Listener *>(cls);
    Server &server = listener.server;
    auto *exchange = static_cast<Exchange *>(*slot);
    try {
      if (!exchange) {
        exchange = new Exchange(server.parts_, listener.routes, url);
        *slot = exchange;
        server.exchanges_.insert(exchange);
      }
      return exchange->access(connection, url, method, uploadData, uploadSize);
    } catch (const std::bad_alloc &) {
      // No memory for this request: it is refused, never the process ended.
      if (!exchange) return MHD_NO;
      return exchange->outOfMemory();
    }
  }

  static void onCompleted(void *cls, MHD_Connection *, void **slot, MHD_RequestTerminationCode) {
    Server &server = static_cast<Listener *>(cls)->server;
    auto *exchange = static_cast<Exchange *>(*slot);
    *slot = nullptr;
    if (!exchange) return;
    server.exchanges_.erase(exchange);
    exchange->completed();
    delete exchange;
  }

  const core::Context &context_;
  const config::RemoteSettings &remote_;
  core::CallLog &log_;
  const Clock &clock_;
  core::CallRunner calls_;
  ClientQuota quota_; ///< each client's calls a minute (LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE)
  /// LUMAQUIST_HTTP_POLICY_FILE's policy, when set: each request takes it as it is answered.
  std::shared_ptr<const config::Policy> policy_;
  TokenSet tokens_;
  std::unique_ptr<OAuthGate> oauth_; ///< when remote.auth is OAuth
  std::unique_ptr<Auth> auth_;
  TokenSet metricsTokens_; ///< LUMAQUIST_HTTP_METRICS_TOKENS_FILE's, when set
  std::unique_ptr<Auth> metricsAuth_;
  BodyBudget bodies_;
  ConnectionTable connections_;
  HangUps hangUps_;
  Drain drain_;
  RequestIds ids_;
  ExchangeParts parts_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  int signals_ = -1;
  /// The requests libmicrohttpd has not finished with.
  std::unordered_set<Exchange *> exchanges_;
  std::vector<Exchange *> authHeld_; ///< requests held until the gate judges their caller
  std::uint64_t judgedAt_ = 0;       ///< the gate's generation they were last judged at
  std::vector<pollfd> watched_;
  WaitSet waitSet_;
  Clock::TimePoint nextDeadlineCheck_;
  bool resumed_ = false;          ///< a connection was resumed since libmicrohttpd last ran
  bool waitSkipped_ = false;      ///< the last turn ran libmicrohttpd without a wait
  int stoppedBy_ = 0;             ///< the second stop signal, once it came
  std::size_t drainAnswered_ = 0; ///< calls answered since the drain began
};

} // namespace

int runHTTP(const core::Context &context, const config::RemoteSettings &remote,
            std::size_t maxInFlight, core::CallLog &log) {
  Server server(context, remote, maxInFlight, log);
  return server.run();
}

} // namespace lumaquist::http
