#include "service/proxy.h"

#include "base/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace lumaquist::service {

namespace {

/// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), for prefix comparison.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool isV4 = false;
};

std::optional<Address> parseAddress(std::string_view text) {
  if (!text.empty() && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Address a;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a.isV4 = true;
    a.bytes[10] = a.bytes[11] = 0xFF;
    for (std::size_t i = 0; i < 4; ++i)
      a.bytes[12 + i] = v4[i];
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool isLoopback(const Address &a) {
  if (a.isV4 || (a.bytes[10] == 0xFF && a.bytes[11] == 0xFF &&
                 std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](auto b) { return b == 0; })))
    return a.bytes[12] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

bool inRange(const Address &a, const Address &network, int prefixBits) {
  for (int bit = 0; bit < prefixBits; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
  }
  return true;
}

/// Splits "host:port" and "[v6]:port"; a bare IPv6 address has no port.
void splitHostPort(std::string_view entry, std::string_view &host, std::string_view &port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

bool entryMatches(std::string_view entry, const std::string &host,
                  const std::optional<Address> &hostAddress, std::string_view port) {
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::optional<Address> network = parseAddress(entry.substr(0, slash));
    int bits = -1;
    const std::string_view bitsText = entry.substr(slash + 1);
    std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!network || !hostAddress || bits < 0) return false;
    const int maxBits = network->isV4 ? 32 : 128;
    if (bits > maxBits || network->isV4 != hostAddress->isV4) return false;
    return inRange(*hostAddress, *network, network->isV4 ? bits + 96 : bits);
  }
  std::string_view entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  if (!entryPort.empty() && entryPort != port) return false;
  if (const std::optional<Address> entryAddress = parseAddress(entryHost)) {
    return hostAddress && hostAddress->bytes == entryAddress->bytes;
  }
  if (entryHost.substr(0, 2) == "*.") entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  if (entryHost.front() == '.') // subdomains only
    return host.size() > entryHost.size() && host.ends_with(entryHost);
  return host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                               host[host.size() - entryHost.size() - 1] == '.');
}

} // namespace

std::string_view proxyVariable(const ProxySettings &settings, std::string_view scheme) {
  return scheme == "https" ? settings.httpsProxyVariable : settings.httpProxyVariable;
}

std::string chooseProxy(const ProxySettings &settings, std::string_view scheme,
                        std::string_view hostName, int port) {
  const std::string &proxy = scheme == "https" ? settings.httpsProxy : settings.httpProxy;
  if (proxy.empty()) return {};
  const std::string host = lowerASCII(hostName);
  if (host == "localhost") return {};
  const std::optional<Address> address = parseAddress(host);
  if (address && isLoopback(*address)) return {};

  const std::string portText = std::to_string(port);
  const bool direct = !forEachListEntry(settings.noProxy, [&](std::string_view listed) {
    const std::string entry = lowerASCII(listed);
    return entry != "*" && !entryMatches(entry, host, address, portText);
  });
  return direct ? std::string() : proxy;
}

} // namespace lumaquist::service
