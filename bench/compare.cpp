// Times a stdio tool server against the floors of what it does, all against one service on
// 127.0.0.1 in this process, and prints the medians and their ratios as a Markdown table:
// - start-up: spawn to the initialize answer (floor: the libcurl relay, which loads libcurl too);
// - session: peak resident memory over initialize, tools/list and 100 calls (relay);
// - ping flood: 100,000 pings written as fast as they are read, answers per second (line echo);
// - per call: 1,000 calls of a 1 KB answer one after another, median and p99 (relay);
// - large: one 50 MiB answer, request to the whole answer line, and peak memory (relay);
// - large, compact: the same with LUMAQUIST_ANSWER_LAYOUT=compact (relay);
// - parallel: four calls written at once to a service that answers each after 200 ms, to the
//   last answer; the server runs with LUMAQUIST_PARALLEL_CALLS=4 (the relay making one call:
//   nothing can answer four calls sooner than the service answers one);
// - http: remote mode under wrk (32 connections, 8 s) POSTing tools/call get_balance, with the
//   service answering after 50 ms and then at once: answers per second, p99 latency, and CPU
//   per answer (floor: the same load as GETs straight to the service).
//
//   compare [--reps N] [--only METRIC,...] [--env NAME=VALUE ...] SERVER
//
// The floors are the programs beside this one (floors/). Figures of one run compare with each
// other only: a shared machine's speed drifts between runs.
#include "bodies.h"
#include "support/loopback_server.h"
#include "support/subprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace lumaquist;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"compare","version":"1"}}})"
    "\n";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n";

std::string call(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_balance","arguments":{}}})" + "\n";
}
std::string pingLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The peak resident memory of a running process, in MiB.
double peakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The service: a 1 KB or a 50 MiB listing of posts, chosen by a "/size/50m" segment, after a
/// delay of "/delay/<ms>" when the path has one.
class Service {
public:
  Service()
      : small_(bench::realisticBody(1000)), large_(bench::realisticBody(std::size_t{50} << 20)),
        server_([this](const test::RecordedRequest &r, test::Connection &c) { answer(r, c); }) {}
  /// The base URL of the bodies of `size` ("1k" or "50m"), each after `delayMs`.
  std::string url(const std::string &size, int delayMs = 0) const {
    return server_.url() + (delayMs ? "/delay/" + std::to_string(delayMs) : "") + "/size/" + size;
  }

private:
  void answer(const test::RecordedRequest &r, test::Connection &c) {
    if (const std::size_t at = r.target.find("/delay/"); at != std::string::npos)
      test::stallWhileRunning(server_,
                              std::chrono::milliseconds(std::stoi(r.target.substr(at + 7))));
    c.respond(200, r.target.find("/size/50m") != std::string::npos ? large_ : small_);
  }

  std::string small_, large_;
  test::LoopbackServer server_;
};

/// One program under test: its command and the settings it runs with.
struct Subject {
  std::string label;
  std::string program;
  std::vector<std::string> env;
};

class Bench {
public:
  Bench(int reps, std::vector<std::string> serverEnv)
      : reps_(reps), serverEnv_(std::move(serverEnv)) {}

  test::ChildProcess spawn(const Subject &s, const std::string &baseURL,
                           std::vector<std::string> more = {}) {
    test::ProcessOptions options;
    options.env = {"LUMAQUIST_API_KEY=bench-key", "LUMAQUIST_API_URL=" + baseURL};
    options.env.insert(options.env.end(), s.env.begin(), s.env.end());
    options.env.insert(options.env.end(), more.begin(), more.end());
    return test::ChildProcess(s.program, options);
  }

  /// Reads `count` lines, keeping none of them, or fails the metric.
  static bool answered(test::ChildProcess &p, int count, std::chrono::seconds limit) {
    for (int i = 0; i < count; ++i)
      if (!p.skipLine(limit)) return false;
    return true;
  }

  static std::string finish(test::ChildProcess &p) {
    const test::ProcessResult r = p.finish(std::chrono::seconds(30));
    return r.status == 0 ? "" : "exit status " + std::to_string(r.status) + ": " + r.err;
  }

  /// Runs `measure` reps_ times and keeps the median of each figure it gives.
  std::map<std::string, double>
  repeat(const std::function<std::map<std::string, double>()> &measure) {
    std::map<std::string, std::vector<double>> all;
    for (int i = 0; i < reps_; ++i)
      for (const auto &[name, value] : measure())
        all[name].push_back(value);
    std::map<std::string, double> medians;
    for (const auto &[name, values] : all)
      medians[name] = median(values);
    return medians;
  }

  int reps_;
  std::vector<std::string> serverEnv_;
};

/// What one wrk run measured.
struct Load {
  double perSecond = 0;
  double p99ms = 0;
  double answers = 0;
};

/// A latency of wrk's report ("12.34ms", "1.2s", "850.00us") in milliseconds.
double wrkMilliseconds(const std::string &text) {
  const double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

/// Runs wrk (2 threads, 32 connections, 8 seconds) at `url` with the request `script` (Lua)
/// makes.
std::optional<Load> runWrk(const std::string &url, const std::string &script) {
  const std::string path = "/tmp/lumaquist-compare-" + std::to_string(getpid()) + ".lua";
  std::ofstream(path) << script;
  test::ProcessOptions options;
  options.args = {"-t2", "-c32", "-d8s", "--latency", "-s", path, url};
  options.env = {"PATH=/usr/bin:/bin"};
  options.timeout = std::chrono::seconds(60);
  const test::ProcessResult r = test::runProcess("/usr/bin/wrk", options);
  std::remove(path.c_str());
  if (r.status != 0) return std::nullopt;
  Load load;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") load.perSecond = std::atof(second.c_str());
    if (first == "99%") load.p99ms = wrkMilliseconds(second);
    if (line.find("requests in") != std::string::npos) load.answers = std::atof(first.c_str());
  }
  return load;
}

/// The user and system CPU time of process `pid` so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// True once something accepts connections on 127.0.0.1:`port`, within ten seconds.
bool listening(int port) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    usleep(10000);
  }
  return false;
}

struct Row {
  std::string metric, unit;
  double server, floor;
  std::string floorName;
  bool higherIsBetter = false;
};

} // namespace

int main(int argc, char **argv) {
  int reps = 5;
  std::set<std::string> only;
  std::vector<std::string> serverEnv;
  std::string serverPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');)
        only.insert(name);
    } else if (arg == "--env" && i + 1 < argc) {
      serverEnv.push_back(argv[++i]);
    } else if (arg.rfind("--", 0) != 0 && serverPath.empty()) {
      serverPath = arg;
    } else {
      std::fputs("usage: compare [--reps N] [--only METRIC,...] [--env NAME=VALUE ...] SERVER\n",
                 stderr);
      return 2;
    }
  }
  if (serverPath.empty()) serverPath = test::serverPath();
  const auto wanted = [&](const char *metric) { return only.empty() || only.count(metric); };

  Service service;
  Bench bench(reps, serverEnv);
  const Subject server{"server", serverPath, serverEnv};
  const Subject relay{"relay floor", LUMAQUIST_RELAY_FLOOR, {}};
  const Subject echo{"echo floor", LUMAQUIST_ECHO_FLOOR, {}};
  std::vector<Row> rows;
  std::vector<std::string> problems;
  const auto note = [&](const Subject &s, const std::string &what) {
    if (!what.empty()) problems.push_back(s.label + ": " + what);
  };

  if (wanted("startup")) {
    std::fprintf(stderr, "start-up\n");
    const auto startup = [&](const Subject &s) {
      return bench.repeat([&] {
        const auto start = Clock::now();
        test::ChildProcess p = bench.spawn(s, service.url("1k"));
        p.write(kInitialize);
        const bool ok = Bench::answered(p, 1, std::chrono::seconds(10));
        const double ms = millisecondsSince(start);
        note(s, ok ? Bench::finish(p) : "no initialize answer");
        return std::map<std::string, double>{{"ms", ms}};
      });
    };
    rows.push_back({"start-up: spawn to initialize answer", "ms", startup(server)["ms"],
                    startup(relay)["ms"], relay.label});
  }

  if (wanted("session")) {
    std::fprintf(stderr, "session\n");
    const auto session = [&](const Subject &s) {
      return bench.repeat([&] {
        test::ChildProcess p = bench.spawn(s, service.url("1k"));
        p.write(kInitialize + kInitialized +
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                "\n");
        bool ok = Bench::answered(p, 2, std::chrono::seconds(10));
        for (int i = 0; ok && i < 100; ++i) {
          p.write(call(100 + i));
          ok = Bench::answered(p, 1, std::chrono::seconds(30));
        }
        const double mib = peakMiB(p.pid());
        note(s, ok ? Bench::finish(p) : "missing answers");
        return std::map<std::string, double>{{"mib", mib}};
      });
    };
    rows.push_back({"session: initialize, tools/list, 100 calls: peak RSS", "MiB",
                    session(server)["mib"], session(relay)["mib"], relay.label});
  }

  if (wanted("ping")) {
    std::fprintf(stderr, "ping flood\n");
    constexpr int kPings = 100000;
    std::string pings;
    for (int i = 0; i < kPings; ++i)
      pings += pingLine(i);
    const auto flood = [&](const Subject &s) {
      return bench.repeat([&] {
        test::ChildProcess p = bench.spawn(s, service.url("1k"));
        p.write(kInitialize);
        bool ok = Bench::answered(p, 1, std::chrono::seconds(10));
        const auto start = Clock::now();
        ok = ok && p.write(pings, std::chrono::seconds(60)) &&
             Bench::answered(p, kPings, std::chrono::seconds(60));
        const double perSecond = kPings / (millisecondsSince(start) / 1000);
        note(s, ok ? Bench::finish(p) : "missing answers");
        return std::map<std::string, double>{{"rate", perSecond}};
      });
    };
    rows.push_back({"ping flood, 100,000 pings", "msg/s", flood(server)["rate"],
                    flood(echo)["rate"], echo.label, true});
  }

  if (wanted("percall")) {
    std::fprintf(stderr, "per call\n");
    const auto perCall = [&](const Subject &s) {
      return bench.repeat([&] {
        test::ChildProcess p = bench.spawn(s, service.url("1k"));
        p.write(kInitialize);
        bool ok = Bench::answered(p, 1, std::chrono::seconds(10));
        std::vector<double> times;
        for (int i = 0; ok && i < 1010; ++i) {
          const auto start = Clock::now();
          p.write(call(i));
          ok = Bench::answered(p, 1, std::chrono::seconds(30));
          if (i >= 10) times.push_back(millisecondsSince(start) * 1000); // after 10 to warm up
        }
        std::sort(times.begin(), times.end());
        note(s, ok ? Bench::finish(p) : "missing answers");
        return std::map<std::string, double>{
            {"median", median(times)},
            {"p99", times.empty() ? 0 : times[times.size() * 99 / 100 - 1]}};
      });
    };
    auto ours = perCall(server), floor = perCall(relay);
    rows.push_back(
        {"per call, 1 KB answer: median", "us", ours["median"], floor["median"], relay.label});
    rows.push_back({"per call, 1 KB answer: p99", "us", ours["p99"], floor["p99"], relay.label});
  }

  const auto large = [&](const Subject &s) {
    return bench.repeat([&] {
      test::ChildProcess p =
          bench.spawn(s, service.url("50m"), {"LUMAQUIST_MAX_ANSWER_BYTES=268435456"});
      p.write(kInitialize);
      bool ok = Bench::answered(p, 1, std::chrono::seconds(10));
      const auto start = Clock::now();
      p.write(call(1));
      ok = ok && Bench::answered(p, 1, std::chrono::seconds(60));
      const double seconds = millisecondsSince(start) / 1000;
      const double mib = peakMiB(p.pid());
      note(s, ok ? Bench::finish(p) : "no answer");
      return std::map<std::string, double>{{"s", seconds}, {"mib", mib}};
    });
  };
  std::optional<std::map<std::string, double>> relayLarge;
  for (const bool compact : {false, true}) {
    if (!wanted(compact ? "large-compact" : "large")) continue;
    std::fprintf(stderr, "large answer%s\n", compact ? ", compact" : "");
    Subject subject = server;
    if (compact) subject.env.push_back("LUMAQUIST_ANSWER_LAYOUT=compact");
    auto ours = large(subject);
    if (!relayLarge) relayLarge = large(relay);
    const std::string name = compact ? "50 MiB answer, compact" : "50 MiB answer";
    rows.push_back({name + ": request to answer", "s", ours["s"], (*relayLarge)["s"], relay.label});
    rows.push_back({name + ": peak RSS", "MiB", ours["mib"], (*relayLarge)["mib"], relay.label});
  }

  if (wanted("parallel")) {
    std::fprintf(stderr, "parallel\n");
    const auto parallel = [&](const Subject &s, int calls) {
      return bench.repeat([&] {
        test::ChildProcess p = bench.spawn(s, service.url("1k", 200));
        p.write(kInitialize);
        bool ok = Bench::answered(p, 1, std::chrono::seconds(10));
        p.write(call(1)); // warm: the connection is open
        ok = ok && Bench::answered(p, 1, std::chrono::seconds(30));
        std::string burst;
        for (int i = 0; i < calls; ++i)
          burst += call(10 + i);
        const auto start = Clock::now();
        p.write(burst);
        ok = ok && Bench::answered(p, calls, std::chrono::seconds(60));
        const double ms = millisecondsSince(start);
        note(s, ok ? Bench::finish(p) : "missing answers");
        return std::map<std::string, double>{{"ms", ms}};
      });
    };
    Subject concurrent = server;
    concurrent.env.push_back("LUMAQUIST_PARALLEL_CALLS=4");
    rows.push_back({"4 calls at once, 200 ms each (LUMAQUIST_PARALLEL_CALLS=4)", "ms",
                    parallel(concurrent, 4)["ms"], parallel(relay, 1)["ms"],
                    relay.label + ", one call"});
  }

  if (wanted("http")) {
    std::fprintf(stderr, "http\n");
    const std::string post = "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = "
                             "\"application/json\"\nwrk.body = '" +
                             call(1).substr(0, call(1).size() - 1) + "'\n";
    const std::string get = "wrk.headers[\"X-API-Key\"] = \"bench-key\"\n";
    for (const int delayMs : {50, 0}) {
      const auto remote = [&] {
        return bench.repeat([&] {
          const int port = test::closedLoopbackPort();
          test::ChildProcess p =
              bench.spawn(server, service.url("1k", delayMs),
                          {"LUMAQUIST_HTTP_LISTEN=127.0.0.1:" + std::to_string(port)});
          const bool up = listening(port);
          const double cpuBefore = up ? cpuSeconds(p.pid()) : 0;
          const Load load = up ? runWrk("http://127.0.0.1:" + std::to_string(port) + "/mcp", post)
                                     .value_or(Load{})
                               : Load{};
          const double cpu = up ? cpuSeconds(p.pid()) - cpuBefore : 0;
          const double mib = peakMiB(p.pid());
          p.signal(SIGTERM);
          note(server, load.answers > 0 ? Bench::finish(p) : "no load ran");
          return std::map<std::string, double>{
              {"rate", load.perSecond},
              {"p99", load.p99ms},
              {"cpu", load.answers > 0 ? cpu / load.answers * 1e6 : 0},
              {"mib", mib}};
        });
      };
      const auto alone = [&] {
        return bench.repeat([&] {
          const std::optional<Load> load =
              runWrk(service.url("1k", delayMs) + "/v1/account/balance", get);
          note(relay, load ? "" : "no load ran");
          return std::map<std::string, double>{{"rate", load ? load->perSecond : 0},
                                               {"p99", load ? load->p99ms : 0}};
        });
      };
      auto ours = remote(), floor = alone();
      const std::string name = "http, service " + std::to_string(delayMs) + " ms";
      rows.push_back({name + ": answers per second", "req/s", ours["rate"], floor["rate"],
                      "service alone", true});
      rows.push_back({name + ": p99", "ms", ours["p99"], floor["p99"], "service alone"});
      rows.push_back({name + ": CPU per answer", "us", ours["cpu"], 0, "none"});
      rows.push_back({name + ": peak RSS", "MiB", ours["mib"], 0, "none"});
    }
  }

  std::printf("%d runs each, medians; server: %s", reps, serverPath.c_str());
  for (const std::string &e : serverEnv)
    std::printf(" %s", e.c_str());
  std::printf("\n\n| metric | server | floor | ratio |\n|---|---|---|---|\n");
  for (const Row &r : rows) {
    if (r.floor <= 0) {
      std::printf("| %s | %.4g %s | - | - |\n", r.metric.c_str(), r.server, r.unit.c_str());
      continue;
    }
    std::printf("| %s | %.4g %s | %.4g %s (%s) | %.2fx |\n", r.metric.c_str(), r.server,
                r.unit.c_str(), r.floor, r.unit.c_str(), r.floorName.c_str(), r.server / r.floor);
  }
  for (const std::string &p : problems)
    std::printf("\nproblem: %s", p.c_str());
  std::printf("\n");
  return problems.empty() ? 0 : 1;
}
