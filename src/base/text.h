// Small text helpers shared by the layers: ASCII case, hexadecimal digits and the white space
// that HTTP allows around header values and list entries.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace lumaquist {

/// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// `c` in lower case when it is an ASCII capital; every other byte unchanged.
inline char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with its ASCII capitals in lower case.
inline std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    c = lowerASCII(c);
  return out;
}

/// True when `a` and `b` are equal but for the case of ASCII letters (header names, hosts).
inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

/// "N-byte", with " (K MiB)" after it when N is a whole number of mebibytes: how messages name
/// a size limit, as in "the 268435456-byte (256 MiB) limit".
inline std::string byteLimitText(std::size_t bytes) {
  std::string text = std::to_string(bytes) + "-byte";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) text += " (" + std::to_string(bytes / kMiB) + " MiB)";
  return text;
}

/// `text` without leading and trailing spaces, tabs, carriage returns and line feeds: the
/// white space around HTTP header values and around the entries of a NO_PROXY list.
inline std::string_view trimHTTPWhitespace(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

/// Calls `visit` with each entry of a comma-separated list (a NO_PROXY list, Content-Encoding
/// lines, a setting's names), trimmed of HTTP white space; empty entries are skipped. `visit`
/// returns false to stop early. True when every entry was visited.
template <class Visit> bool forEachListEntry(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trimHTTPWhitespace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && !visit(entry)) return false;
  }
  return true;
}

} // namespace lumaquist
