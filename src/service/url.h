// URL handling for service requests: splitting an absolute URL, merging and encoding its query,
// and percent-encoding path segments. Paths are never decoded or normalised here: whatever
// escapes and dot segments a path holds go on the wire as they are.
#pragma once

#include "base/error.h"

#include <map>
#include <string>
#include <string_view>

namespace lumaquist::service {

/// Query parameters to set on a request, by name.
using Query = std::map<std::string, std::string, std::less<>>;

/// An absolute http(s)-style URL, cut into the parts the client needs.
struct URLParts {
  std::string scheme;      ///< lower case, such as "https"
  std::string host;        ///< as written, without brackets around an IPv6 address
  int port = 0;            ///< explicit port, or the scheme's default (80, 443), or 0 if unknown
  std::string beforeQuery; ///< everything before "?" (and before any "#")
  std::string query;       ///< raw query after "?", without the "?"
};

/// Splits `url`. Fails for text with control characters, without a scheme, without a host
/// (for http and https), or with a port that is not a number up to 65535.
Expected<URLParts> splitURL(std::string_view url);

/// True for a host name or address of this machine: localhost, 127.0.0.0/8, ::1 (with or
/// without brackets).
bool isLoopbackHost(std::string_view host);

/// True for an https URL, or an http one to a loopback host: where a secret or a key may be
/// fetched from (plain http only for tests and a service on this machine).
bool isHTTPSOrLoopbackURL(std::string_view url);

/// `url` with the user information of its authority ("user:password@" after "//", or at its
/// start when it has no "//") written as "***@": how messages show a URL, never a password.
std::string withoutUserInfo(std::string_view url);

/// `message` with the user information of every URL in it (after a "//") written as "***@".
std::string withoutUserInfoIn(std::string_view message);

/// Percent-encodes a query component: letters, digits and "-_.~" stay, space becomes "+",
/// every other byte becomes "%XX" (upper-case hex).
std::string queryEscape(std::string_view text);

/// Percent-encodes one path segment: letters, digits, "-_.~", the sub-delimiters
/// "!$&'()*+,;=" and ":" and "@" stay; every other byte (among them "/", "?", "#", "%" and
/// space) becomes "%XX", so the text can add no segment and no query.
std::string pathSegmentEscape(std::string_view text);

/// Decodes a query component ("+" is a space); false for a broken "%" escape.
bool queryUnescape(std::string_view text, std::string &out);

/// The query `existing` (raw, from a URL) with every non-empty entry of `params` set, replacing
/// all earlier values of its key; encoded with keys in ascending byte order. Pairs of
/// `existing` with broken escapes are dropped.
std::string mergeQuery(std::string_view existing, const Query &params);

/// `url` with its query replaced by the merge of its own query and `params`; no "?" when the
/// merged query is empty.
Expected<std::string> withQuery(std::string_view url, const Query &params);

} // namespace lumaquist::service
