#include "config/settings.h"

#include "base/file.h"
#include "base/text.h"
#include "tools/catalogue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace lumaquist::config {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.lumaquist.com";
constexpr std::string_view kKeyPageURL = "https://lumaquist.com/dashboard/keys";

/// The variable's value; "" when it is unset.
std::string_view env(std::string_view name) {
  const char *value = std::getenv(name.data());
  return value ? std::string_view(value) : std::string_view();
}

/// The longest client secret taken from LUMAQUIST_OAUTH_CLIENT_SECRET_FILE: real ones are a few
/// dozen characters.
constexpr std::size_t kMaxSecretBytes = std::size_t{64} * 1024;

/// "LOW to HIGH", made at compile time from the constants a reader checks against, for the
/// table's "accepts" column.
template <std::size_t Low, std::size_t High> struct RangeText {
  static constexpr std::pair<std::array<char, 48>, std::size_t> kText = [] {
    std::array<char, 48> out{};
    std::size_t size = 0;
    const auto put = [&](std::size_t value) {
      char digits[20] = {};
      std::size_t count = 0;
      do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value > 0);
      while (count > 0)
        out[size++] = digits[--count];
    };
    put(Low);
    for (const char c : std::string_view(" to "))
      out[size++] = c;
    put(High);
    return std::pair{out, size};
  }();
  static constexpr std::string_view kView{kText.first.data(), kText.second};
};

/// A whole number of decimal digits only, from `low` to `high`, or a refusal.
Expected<std::size_t> wholeNumber(std::string_view variable, std::string_view text, std::size_t low,
                                  std::size_t high) {
  std::size_t value = 0;
  const bool digits = !text.empty() && text.front() >= '0' && text.front() <= '9';
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high)
    return refusal(variable, "must be a whole number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
  return value;
}

/// The reader of a whole number from Low to High, which `Into(settings, number)` stores.
template <std::size_t Low, std::size_t High, auto Into>
Error readWhole(std::string_view variable, std::string_view value, Settings &s) {
  const Expected<std::size_t> n = wholeNumber(variable, value, Low, High);
  if (!n) return n.error();
  Into(s, *n);
  return {};
}

/// The row of a variable that takes a whole number from Low to High: what it accepts and how
/// it is read come from the same two constants.
template <std::size_t Low, std::size_t High, auto Into>
constexpr SettingRow wholeNumberRow(std::string_view name) {
  return {name, "", RangeText<Low, High>::kView, true, readWhole<Low, High, Into>};
}

/// The tools named in a comma-separated list, or a refusal that lists the valid names.
Expected<std::bitset<tools::kToolCount>> toolChoice(std::string_view list) {
  std::bitset<tools::kToolCount> chosen;
  std::string_view unknown;
  forEachListEntry(list, [&](std::string_view name) {
    const std::optional<std::size_t> index = tools::toolIndex(name);
    if (!index) unknown = name;
    if (index) chosen.set(*index);
    return index.has_value();
  });
  if (!unknown.empty())
    return refusal("LUMAQUIST_TOOLS", "names an unknown tool \"" + std::string(unknown) +
                                          "\"; valid names: " + tools::toolNameList());
  if (chosen.none())
    return refusal("LUMAQUIST_TOOLS", "lists no tool; valid names: " + tools::toolNameList());
  return chosen;
}

/// True when `window`, the text read so far (of which only the last kOverlap bytes are
/// kept between pieces), holds the begin line of one of the kinds of PEM certificate OpenSSL
/// loads as a trusted authority.
bool holdsBeginLine(std::string &window) {
  constexpr std::array<std::string_view, 3> kBeginLines = {"-----BEGIN CERTIFICATE-----",
                                                           "-----BEGIN TRUSTED CERTIFICATE-----",
                                                           "-----BEGIN X509 CERTIFICATE-----"};
  constexpr std::size_t kOverlap = 40; // longer than any begin line
  for (const std::string_view line : kBeginLines)
    if (window.find(line) != std::string::npos) return true;
  if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
  return false;
}

/// True when a folder has a hashed certificate name ("5ed36f99.0"), the only names OpenSSL
/// looks up in a certificate folder.
bool holdsHashedName(DIR *dir) {
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size()) continue;
    const auto isHex = [](char c) { return hexDigitValue(c) >= 0; };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, isHex) &&
        std::all_of(name.begin() + 9, name.end(), isDigit))
      return true;
  }
  return false;
}

/// Refuses a CA file that cannot be read or holds no PEM certificate, naming its path and why:
/// otherwise every call would fail with a message that names neither the variable nor the fix.
/// The file is read in pieces, so a large bundle costs little memory.
Error checkCAFile(std::string_view variable, const std::string &path) {
  // Only a regular file is a bundle (a folder or a device is never one), told as for a folder.
  struct stat info {};
  Error failed;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    failed = file::failure(path, std::strerror(EISDIR));
  bool certificate = false;
  std::string window;
  if (!failed)
    failed = file::readPieces(path, [&](std::string_view piece) {
      window.append(piece);
      certificate = holdsBeginLine(window);
      return !certificate;
    });
  if (failed) return refusal(variable, "names a file that cannot be read: " + failed.message());
  if (!certificate) return refusal(variable, "names a file that holds no PEM certificate: " + path);
  return {};
}

/// Refuses a CA folder that cannot be read or has no hashed certificate name in it.
Error checkCAFolder(std::string_view variable, const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (!dir)
    return refusal(variable,
                   "names a folder that cannot be read: " + path + ": " + std::strerror(errno));
  const bool hashed = holdsHashedName(dir);
  closedir(dir);
  if (!hashed)
    return refusal(variable, "names a folder with no hashed certificate in it (names like "
                             "5ed36f99.0; `openssl rehash` makes them): " +
                                 path);
  return {};
}

// The readers of the table below, in its order.

Error readKey(std::string_view, std::string_view value, Settings &s) {
  s.apiKey = value;
  return {};
}

Error readBaseURL(std::string_view, std::string_view value, Settings &s) {
  s.baseURL = value;
  return {};
}

Error readAnnotations(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "0" && value != "1") return refusal(variable, "must be 0 or 1");
  s.tools.annotations = value == "1";
  return {};
}

Error readStructured(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "0" && value != "1") return refusal(variable, "must be 0 or 1");
  s.tools.structured = value == "1";
  return {};
}

Error readViews(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "0" && value != "1") return refusal(variable, "must be 0 or 1");
  s.tools.views = value == "1";
  return {};
}

Error readToolChoice(std::string_view, std::string_view value, Settings &s) {
  Expected<std::bitset<tools::kToolCount>> chosen = toolChoice(value);
  if (!chosen) return chosen.error();
  s.tools.offered = *chosen;
  return {};
}

Error readLayout(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "indented" && value != "compact")
    return refusal(variable, "must be indented or compact");
  s.tools.layout = value == "compact" ? json::Layout::Compact : json::Layout::Indented;
  return {};
}

Error readLog(std::string_view variable, std::string_view value, Settings &s) {
  const bool known = forEachListEntry(value, [&](std::string_view entry) {
    if (entry == "calls")
      s.log = LogChoice::Calls;
    else if (entry == "health")
      s.remote.logHealth = true;
    else
      return false;
    return true;
  });
  if (!known) return refusal(variable, "must be calls, health, or both, comma-separated");
  return {};
}

Error readLogFormat(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "text" && value != "json") return refusal(variable, "must be text or json");
  s.logJSON = value == "json";
  return {};
}

Error readProtocol(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "2026-07-28") return refusal(variable, "must be 2026-07-28");
  s.statelessStdio = true;
  return {};
}

Error readCAFile(std::string_view variable, std::string_view value, Settings &s) {
  s.http.ca.file = value;
  return checkCAFile(variable, s.http.ca.file);
}

Error readCAFolder(std::string_view variable, std::string_view value, Settings &s) {
  s.http.ca.dir = value;
  return checkCAFolder(variable, s.http.ca.dir);
}

Error readHTTPSProxy(std::string_view variable, std::string_view value, Settings &s) {
  s.http.proxies.httpsProxy = value;
  s.http.proxies.httpsProxyVariable = variable;
  return {};
}

Error readHTTPProxy(std::string_view variable, std::string_view value, Settings &s) {
  s.http.proxies.httpProxy = value;
  s.http.proxies.httpProxyVariable = variable;
  return {};
}

Error readNoProxy(std::string_view, std::string_view value, Settings &s) {
  s.http.proxies.noProxy = value;
  return {};
}

Error readListen(std::string_view variable, std::string_view value, Settings &s) {
  Error malformed = refusal(variable, "must be HOST:PORT with an IPv4 address or a bracketed "
                                      "IPv6 one, such as 127.0.0.1:8080 or [::1]:0");
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return malformed;
  ListenAddress address;
  std::string_view host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    address.v6 = true;
  }
  address.host = host;
  if (inet_pton(address.v6 ? AF_INET6 : AF_INET, address.host.c_str(), address.bytes.data()) != 1)
    return malformed;
  const std::string_view portText = value.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535)
    return malformed;
  address.port = static_cast<std::uint16_t>(port);
  constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  address.loopback = address.v6 ? address.bytes == kV6Loopback : address.bytes[0] == 127;
  s.remote.listen = std::move(address);
  return {};
}

Error readHTTPAuth(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "service-key" && value != "oauth")
    return refusal(variable, "must be service-key or oauth");
  s.remote.auth = value == "oauth" ? HTTPAuth::OAuth : HTTPAuth::ServiceKey;
  return {};
}

/// The entries of a comma-separated list, each trimmed, empty ones left out.
std::vector<std::string> entriesOf(std::string_view list) {
  std::vector<std::string> entries;
  forEachListEntry(list, [&](std::string_view entry) {
    entries.emplace_back(entry);
    return true;
  });
  return entries;
}

/// True for a URL an OAuth setting may name: https (http only to a loopback host), without
/// query or fragment.
bool isOAuthURL(std::string_view url) {
  return service::isHTTPSOrLoopbackURL(url) && url.find_first_of("?#") == std::string_view::npos;
}

Error readIssuer(std::string_view variable, std::string_view value, Settings &s) {
  if (!isOAuthURL(value))
    return refusal(variable, "must be an https URL (http only to a loopback address)");
  s.remote.oauth.issuer = value;
  return {};
}

Error readResource(std::string_view variable, std::string_view value, Settings &s) {
  if (!isOAuthURL(value))
    return refusal(variable, "must be this endpoint's public https URL, such as "
                             "https://mcp.example.com/mcp");
  s.remote.oauth.resource = value;
  return {};
}

Error readScopes(std::string_view variable, std::string_view value, Settings &s) {
  // Scopes are written space-separated in OAuth itself: blanks separate them here too.
  std::string list(value);
  std::replace_if(
      list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }, ',');
  for (std::string &scope : entriesOf(list)) {
    // Scope tokens are visible ASCII without '"' or '\\' (RFC 6749 section 3.3).
    if (!std::all_of(scope.begin(), scope.end(),
                     [](char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; }))
      return refusal(variable, "must list scopes (visible ASCII, no quotes), comma-separated");
    // offline_access is a client's business, never the resource's.
    if (scope != "offline_access") s.remote.oauth.scopes.push_back(std::move(scope));
  }
  return {};
}

Error readIntrospection(std::string_view variable, std::string_view value, Settings &s) {
  if (value != "0" && value != "1") return refusal(variable, "must be 0 or 1");
  s.remote.oauth.introspection = value == "1";
  return {};
}

Error readClientId(std::string_view, std::string_view value, Settings &s) {
  s.remote.oauth.clientId = value;
  return {};
}

Error readClientSecretFile(std::string_view variable, std::string_view value, Settings &s) {
  Expected<std::string> secret = file::readFirstLine(std::string(value), kMaxSecretBytes);
  if (!secret)
    return refusal(variable, "names a file that cannot be read: " + secret.error().message());
  if (secret->empty()) return refusal(variable, "names a file whose first line is empty");
  s.remote.oauth.clientSecretFile = value;
  s.remote.oauth.clientSecret = std::move(*secret);
  return {};
}

Error readTokensFile(std::string_view, std::string_view value, Settings &s) {
  s.remote.tokensFile = value;
  return {};
}

/// LUMAQUIST_HTTP_METRICS_LISTEN: an address read as LUMAQUIST_HTTP_LISTEN's is.
Error readMetricsListen(std::string_view variable, std::string_view value, Settings &s) {
  Settings parsed;
  if (Error refused = readListen(variable, value, parsed)) return refused;
  s.remote.metricsListen = std::move(parsed.remote.listen);
  return {};
}

Error readMetricsTokensFile(std::string_view, std::string_view value, Settings &s) {
  s.remote.metricsTokensFile = value;
  return {};
}

Error readPolicyFile(std::string_view, std::string_view value, Settings &s) {
  s.remote.policyFile = value;
  return {};
}

Error readOrigins(std::string_view, std::string_view value, Settings &s) {
  s.remote.origins = entriesOf(value);
  return {};
}

Error readTrustedProxies(std::string_view variable, std::string_view value, Settings &s) {
  std::string_view bad;
  forEachListEntry(value, [&](std::string_view entry) {
    AddressBlock block;
    const std::size_t slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    block.v6 = address.find(':') != std::string::npos;
    const unsigned most = block.v6 ? 128 : 32;
    block.prefix = most;
    bool ok = inet_pton(block.v6 ? AF_INET6 : AF_INET, address.c_str(), block.bytes.data()) == 1;
    if (ok && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), block.prefix);
      ok = !bits.empty() && ec == std::errc() && end == bits.data() + bits.size() &&
           block.prefix <= most;
    }
    if (!ok)
      bad = entry;
    else
      s.remote.trustedProxies.push_back(block);
    return ok;
  });
  if (!bad.empty())
    return refusal(variable, "must list addresses or blocks such as 10.0.0.0/8 or fd00::/8, "
                             "comma-separated; not " +
                                 std::string(bad));
  return {};
}

Error readHosts(std::string_view, std::string_view value, Settings &s) {
  s.remote.hosts = entriesOf(value);
  return {};
}

/// Remote mode's settings that only make sense together: who may call is settled before any
/// address other than loopback is served.
Error checkRemote(Settings &s) {
  RemoteSettings &r = s.remote;
  if (!r.tokensFile.empty() && r.auth == HTTPAuth::ServiceKey)
    return Error("Error: LUMAQUIST_HTTP_TOKENS_FILE and LUMAQUIST_HTTP_AUTH=service-key exclude "
                 "each other: set one");
  if (!r.tokensFile.empty() && r.auth == HTTPAuth::OAuth)
    return Error("Error: LUMAQUIST_HTTP_TOKENS_FILE and LUMAQUIST_HTTP_AUTH=oauth exclude each "
                 "other: set one");
  if (!r.tokensFile.empty()) r.auth = HTTPAuth::Tokens;
  if (r.auth == HTTPAuth::OAuth) {
    if (r.oauth.issuer.empty() || r.oauth.resource.empty())
      return Error("Error: LUMAQUIST_HTTP_AUTH=oauth needs LUMAQUIST_OAUTH_ISSUER and "
                   "LUMAQUIST_OAUTH_RESOURCE");
    if (r.oauth.introspection && (r.oauth.clientId.empty() || r.oauth.clientSecret.empty()))
      return Error("Error: LUMAQUIST_OAUTH_INTROSPECTION=1 needs LUMAQUIST_OAUTH_CLIENT_ID and "
                   "LUMAQUIST_OAUTH_CLIENT_SECRET_FILE");
  }
  if (!r.policyFile.empty() && r.auth == HTTPAuth::ServiceKey)
    return Error("Error: LUMAQUIST_HTTP_POLICY_FILE and LUMAQUIST_HTTP_AUTH=service-key exclude "
                 "each other: with service keys each client brings its own");
  if (!r.metricsTokensFile.empty() && !r.metricsListen)
    return Error("Error: LUMAQUIST_HTTP_METRICS_TOKENS_FILE needs LUMAQUIST_HTTP_METRICS_LISTEN");
  if (r.metricsListen && !r.listen)
    return Error("Error: LUMAQUIST_HTTP_METRICS_LISTEN needs LUMAQUIST_HTTP_LISTEN");
  if (r.listen && r.auth == HTTPAuth::None && !r.listen->loopback)
    return Error("Error: LUMAQUIST_HTTP_LISTEN names an address other than loopback: set "
                 "LUMAQUIST_HTTP_TOKENS_FILE or LUMAQUIST_HTTP_AUTH=service-key to say who may "
                 "call");
  // Last, once the settings agree; and only in remote mode, the one that reads it.
  if (r.listen && r.auth == HTTPAuth::Tokens) {
    Expected<TokenSet> tokens = TokenSet::load(r.tokensFile);
    if (!tokens) return refusal("LUMAQUIST_HTTP_TOKENS_FILE", tokens.error());
    r.tokens = std::move(*tokens);
  }
  if (r.metricsListen && !r.metricsTokensFile.empty()) {
    Expected<TokenSet> tokens = TokenSet::load(r.metricsTokensFile);
    if (!tokens) return refusal("LUMAQUIST_HTTP_METRICS_TOKENS_FILE", tokens.error());
    r.metricsTokens = std::move(*tokens);
  }
  if (r.listen && !r.policyFile.empty()) {
    Expected<Policy> policy = Policy::load(r.policyFile);
    if (!policy) return refusal("LUMAQUIST_HTTP_POLICY_FILE", policy.error());
    r.policy = std::make_shared<const Policy>(std::move(*policy));
  }
  return {};
}

constexpr SettingRow kSettingRows[] = {
    {.name = "LUMAQUIST_API_KEY",
     .alias = "",
     .accepts = "any text",
     .checkedAtStart = true,
     .read = readKey,
     .required = true},
    {"LUMAQUIST_API_URL", "", "a URL", false, readBaseURL},
    wholeNumberRow<1, kMaxParallelCalls, [](Settings &s, std::size_t n) { s.parallelCalls = n; }>(
        "LUMAQUIST_PARALLEL_CALLS"),
    {"LUMAQUIST_TOOL_ANNOTATIONS", "", "`0`, `1`", true, readAnnotations},
    {"LUMAQUIST_TOOLS", "", "tool names, comma-separated", true, readToolChoice},
    {"LUMAQUIST_STRUCTURED", "", "`0`, `1`", true, readStructured},
    {"LUMAQUIST_VIEWS", "", "`0`, `1`", true, readViews},
    {"LUMAQUIST_ANSWER_LAYOUT", "", "`indented`, `compact`", true, readLayout},
    wholeNumberRow<tools::kLeastMaxAnswerBytes, tools::kGreatestMaxAnswerBytes,
                   [](Settings &s, std::size_t n) { s.tools.maxAnswerBytes = n; }>(
        tools::kMaxAnswerBytesVariable),
    wholeNumberRow<kLeastTimeoutSeconds, kGreatestTimeoutSeconds,
                   [](Settings &s, std::size_t n) { s.http.timeout = std::chrono::seconds(n); }>(
        service::kTimeoutVariable),
    {"LUMAQUIST_LOG", "", "`calls`, `health`, comma-separated", true, readLog},
    {"LUMAQUIST_LOG_FORMAT", "", "`text`, `json`", true, readLogFormat},
    {"LUMAQUIST_PROTOCOL", "", "`2026-07-28`", true, readProtocol},
    {"SSL_CERT_FILE", "", "a readable PEM bundle", true, readCAFile},
    {"SSL_CERT_DIR", "", "a readable folder of hashed certificates", true, readCAFolder},
    {"HTTPS_PROXY", "https_proxy", "a proxy URL", false, readHTTPSProxy},
    {"HTTP_PROXY", "http_proxy", "a proxy URL", false, readHTTPProxy},
    {"NO_PROXY", "no_proxy", "hosts, comma-separated", false, readNoProxy},
    {"LUMAQUIST_HTTP_LISTEN", "", "`HOST:PORT`", true, readListen},
    {"LUMAQUIST_HTTP_AUTH", "", "`service-key`, `oauth`", true, readHTTPAuth},
    {"LUMAQUIST_OAUTH_ISSUER", "", "an https URL", true, readIssuer},
    {"LUMAQUIST_OAUTH_RESOURCE", "", "an https URL", true, readResource},
    {"LUMAQUIST_OAUTH_SCOPES", "", "scopes, comma- or space-separated", true, readScopes},
    {"LUMAQUIST_OAUTH_INTROSPECTION", "", "`0`, `1`", true, readIntrospection},
    {"LUMAQUIST_OAUTH_CLIENT_ID", "", "any text", true, readClientId},
    {"LUMAQUIST_OAUTH_CLIENT_SECRET_FILE", "", "a readable file", true, readClientSecretFile},
    {"LUMAQUIST_HTTP_TOKENS_FILE", "", "a readable file of tokens", true, readTokensFile},
    {"LUMAQUIST_HTTP_POLICY_FILE", "", "a readable policy file", true, readPolicyFile},
    {"LUMAQUIST_HTTP_ORIGINS", "", "origins, comma-separated", true, readOrigins},
    {"LUMAQUIST_HTTP_HOSTS", "", "host names, comma-separated", true, readHosts},
    {"LUMAQUIST_HTTP_TRUSTED_PROXIES", "", "addresses or CIDR blocks, comma-separated", true,
     readTrustedProxies},
    wholeNumberRow<1, kGreatestConnections,
                   [](Settings &s, std::size_t n) { s.remote.maxConnections = n; }>(
        "LUMAQUIST_HTTP_MAX_CONNECTIONS"),
    wholeNumberRow<1, kGreatestBatch, [](Settings &s, std::size_t n) { s.remote.maxBatch = n; }>(
        "LUMAQUIST_HTTP_MAX_BATCH"),
    wholeNumberRow<1, kGreatestCallsPerMinute,
                   [](Settings &s, std::size_t n) { s.remote.callsPerMinute = n; }>(
        "LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE"),
    wholeNumberRow<0, kGreatestDrainDelaySeconds,
                   [](Settings &s, std::size_t n) {
                     s.remote.drainDelay = std::chrono::seconds(n);
                   }>("LUMAQUIST_HTTP_DRAIN_DELAY_SECONDS"),
    {"LUMAQUIST_HTTP_METRICS_LISTEN", "", "`HOST:PORT`", true, readMetricsListen},
    {"LUMAQUIST_HTTP_METRICS_TOKENS_FILE", "", "a readable file of tokens", true,
     readMetricsTokensFile},
};

/// True when clients bring their own service key, so the server needs none of its own.
bool clientsBringKeys() {
  return env("LUMAQUIST_HTTP_AUTH") == "service-key";
}

} // namespace

Error refusal(std::string_view variable, std::string_view what) {
  std::string message = "Error: ";
  message.append(variable).append(" ").append(what);
  return Error(std::move(message));
}

Error refusal(std::string_view variable, const Error &cause) {
  std::string message = "Error: ";
  message.append(variable).append(": ").append(cause.message());
  return Error(std::move(message));
}

bool AddressBlock::holds(std::string_view address) const {
  std::array<unsigned char, 16> other{};
  const std::string text(address);
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), other.data()) != 1) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (other[bit / 8] & mask)) return false;
  }
  return true;
}

std::span<const SettingRow> settingRows() {
  return kSettingRows;
}

Expected<Settings> readSettings() {
  Settings settings;
  settings.baseURL = kDefaultBaseURL;
  for (const SettingRow &row : kSettingRows) {
    std::string_view variable = row.name;
    std::string_view value = env(variable);
    if (value.empty() && !row.alias.empty()) value = env(variable = row.alias);
    if (value.empty()) {
      if (!row.required || clientsBringKeys()) continue;
      // The one required variable is the service key: the refusal says where to get one.
      std::string message = "Error: ";
      message.append(row.name).append(" environment variable is required\n");
      message.append("Get your key at ").append(kKeyPageURL);
      return Error(std::move(message));
    }
    if (Error refused = row.read(variable, value, settings)) return refused;
  }
  if (Error refused = checkRemote(settings)) return refused;
  // The default is chosen before trailing slashes go, so a value of only slashes stays empty.
  while (!settings.baseURL.empty() && settings.baseURL.back() == '/')
    settings.baseURL.pop_back();
  return settings;
}

} // namespace lumaquist::config
