#include "service/url.h"

#include "base/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <vector>

namespace lumaquist::service {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool keptInPathSegment(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case ':':
  case '@':
    return true;
  default:
    return false;
  }
}

void appendPercent(std::string &out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

/// Bytes for which `keep` holds stay; a space may become "+"; every other byte is "%XX".
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char), bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c))
      out.push_back(ch);
    else if (spaceAsPlus && c == ' ')
      out.push_back('+');
    else
      appendPercent(out, c);
  }
  return out;
}

/// Appends `text` with "***" for the user information of the authority that starts at
/// `start` and ends before the first of `ends`.
void appendHidingUserInfo(std::string &out, std::string_view text, std::size_t start,
                          std::string_view ends) {
  const std::size_t end = std::min(text.find_first_of(ends, start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, start)).append("***").append(text.substr(start + at));
}

Error urlError(std::string_view url, std::string_view what) {
  std::string message = "parse URL \"";
  message.append(withoutUserInfo(url)).append("\": ").append(what);
  return Error(std::move(message));
}

} // namespace

Expected<URLParts> splitURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return urlError(url, "invalid control character in URL");

  URLParts parts;
  const std::size_t colon = url.find(':');
  const auto validScheme = [&] {
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      const auto c = static_cast<unsigned char>(url[i]);
      if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
  };
  if (!validScheme()) return urlError(url, "missing scheme");
  for (std::size_t i = 0; i < colon; ++i)
    parts.scheme.push_back(lowerASCII(url[i]));

  std::string_view rest = url.substr(colon + 1);
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  const std::string_view hierarchical = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query.assign(rest.substr(question + 1));
  parts.beforeQuery.assign(url.substr(0, colon + 1)).append(hierarchical);

  if (parts.scheme == "http") parts.port = 80;
  if (parts.scheme == "https") parts.port = 443;
  if (hierarchical.substr(0, 2) != "//") {
    if (parts.port != 0) return urlError(url, "missing host");
    return parts;
  }
  std::string_view authority = hierarchical.substr(2);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return urlError(url, "missing ']' in host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return urlError(url, "invalid character after host");
      port = after.substr(1);
    }
  } else if (const std::size_t portColon = authority.rfind(':');
             portColon != std::string_view::npos) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  if (host.empty() && (parts.scheme == "http" || parts.scheme == "https"))
    return urlError(url, "missing host");
  parts.host.assign(host);
  if (!port.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || value < 0)
      return urlError(url, "invalid port");
    parts.port = value;
  }
  return parts;
}

std::string withoutUserInfo(std::string_view url) {
  const std::size_t slashes = url.find("//");
  std::string out;
  appendHidingUserInfo(out, url, slashes == std::string_view::npos ? 0 : slashes + 2, "/?#");
  return out;
}

std::string withoutUserInfoIn(std::string_view message) {
  std::string out;
  for (std::size_t slashes; (slashes = message.find("//")) != std::string_view::npos;) {
    // The authority ends where the URL's path, query or fragment begins, or the URL itself ends.
    const std::size_t end =
        std::min(message.find_first_of("/?# \t'\"", slashes + 2), message.size());
    appendHidingUserInfo(out, message.substr(0, end), slashes + 2, "/?# \t'\"");
    message.remove_prefix(end);
  }
  out.append(message);
  return out;
}

std::string queryEscape(std::string_view text) {
  return percentEncode(text, isUnreserved, /*spaceAsPlus=*/true);
}

std::string pathSegmentEscape(std::string_view text) {
  return percentEncode(text, keptInPathSegment, /*spaceAsPlus=*/false);
}

bool queryUnescape(std::string_view text, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string mergeQuery(std::string_view existing, const Query &params) {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  while (!existing.empty()) {
    const std::size_t amp = existing.find('&');
    const std::string_view pair = existing.substr(0, amp);
    existing = amp == std::string_view::npos ? std::string_view() : existing.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    values[key].push_back(std::move(value));
  }
  for (const auto &[key, value] : params)
    if (!value.empty()) values[key] = {value};

  std::string out;
  for (const auto &[key, list] : values) {
    const std::string escapedKey = queryEscape(key);
    for (const std::string &value : list) {
      if (!out.empty()) out.push_back('&');
      out.append(escapedKey).push_back('=');
      out.append(queryEscape(value));
    }
  }
  return out;
}

Expected<std::string> withQuery(std::string_view url, const Query &params) {
  Expected<URLParts> parts = splitURL(url);
  if (!parts) return parts.error();
  std::string out = std::move(parts->beforeQuery);
  const std::string query = mergeQuery(parts->query, params);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equalsIgnoringASCIICase(host, "localhost")) return true;
  const std::string text(host);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::equal(bytes, bytes + 16, v6Loopback);
}

bool isHTTPSOrLoopbackURL(std::string_view url) {
  Expected<URLParts> parts = splitURL(url);
  return parts &&
         (parts->scheme == "https" || (parts->scheme == "http" && isLoopbackHost(parts->host)));
}

} // namespace lumaquist::service
