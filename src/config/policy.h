// Who may call what, on whose key (LUMAQUIST_HTTP_POLICY_FILE): remote mode's rules per caller,
// read from a file at start with the other settings and again by the front on SIGHUP. A rule
// gives the callers it matches their tools, their quota and their service key; the first rule
// that matches a caller wins, and a caller none matches gets the defaults or is refused.
#pragma once

#include "base/error.h"
#include "tools/options.h"

#include <bitset>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumaquist::config {

/// What a rule matches a caller by.
enum class MatchKind {
  Token,   ///< "token": a token's name in the tokens file
  Subject, ///< "sub": an OAuth subject, as the logs show it
  Client,  ///< "client": an OAuth client id
  Scope,   ///< "scope": a scope the OAuth token holds
};

/// One line "rule NAME match=KIND:VALUE [tools=A,B] [calls_per_minute=N] [key_file=PATH]".
struct PolicyRule {
  std::string name; ///< as the logs show it
  MatchKind kind = MatchKind::Token;
  std::string value;
  /// The tools its callers may see and call, by their place in the catalogue: all without
  /// tools=.
  std::bitset<tools::kToolCount> tools = std::bitset<tools::kToolCount>().set();
  /// Its callers' calls a minute, instead of LUMAQUIST_HTTP_CLIENT_CALLS_PER_MINUTE; 0: that one.
  std::size_t callsPerMinute = 0;
  /// The service key its callers' calls carry, read from key_file's first line; empty:
  /// LUMAQUIST_API_KEY. Never printed or logged.
  std::string key;
  /// The first 8 hexadecimal digits of the key's SHA-256, which the logs may show; "" without.
  std::string keyDigest;
};

/// Who calls, as the rules see it: each part empty when the caller's way in has none.
struct PolicyCaller {
  std::string_view token;                ///< a token's name (tokens mode)
  std::string_view subject;              ///< the OAuth subject
  std::string_view clientId;             ///< the OAuth client id
  std::span<const std::string> scopes{}; ///< the scopes the OAuth token holds
};

class Policy {
public:
  /// Reads `path` (LF or CRLF lines): rules, at most one "default allow" or "default deny",
  /// blank lines, and comments (a line whose first character that is not blank is "#"). A
  /// file that cannot be read or holds more than kMaxFileBytes, a malformed line, a tool
  /// outside the catalogue, two rules of one name, or a key file that cannot be read or whose
  /// first line is empty, longer than kMaxKeyBytes or not visible ASCII is an error naming
  /// the line, never a key.
  static Expected<Policy> load(const std::string &path);
  /// The policy of `text`, as load() reads it; `origin` names it in errors.
  static Expected<Policy> parse(std::string_view text, const std::string &origin);

  static constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxNameLength = 64;
  static constexpr std::size_t kMaxValueLength = 256;
  static constexpr std::size_t kMaxKeyBytes = 4096;
  static constexpr std::size_t kGreatestCallsPerMinute = 1000000;

  /// The first rule that matches `caller`, or null for none. A hash lookup per part of the
  /// caller (per scope for the scopes), whatever the number of rules.
  const PolicyRule *match(const PolicyCaller &caller) const;

  /// For a caller matched by `matched` (null: by none) that holds `scopes`: the first rule that
  /// would match it instead, and give it tool `tool`, if it held one scope more: a scope rule
  /// ahead of `matched` for a scope not held. Null when no scope would give the tool.
  const PolicyRule *scopeRuleGiving(std::size_t tool, const PolicyRule *matched,
                                    std::span<const std::string> scopes) const;

  /// True under "default deny": a caller no rule matches is refused.
  bool deniesUnmatched() const { return denyUnmatched_; }
  const std::vector<PolicyRule> &rules() const { return rules_; }

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  /// A kind's values, each to the index of the first rule that names it.
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
  const Index &indexOf(MatchKind kind) const;
  Index &indexOf(MatchKind kind);
  /// The index of `value`'s first rule in `index`, or `best` when it has none or a later one.
  static std::size_t earlier(const Index &index, std::string_view value, std::size_t best);

  std::vector<PolicyRule> rules_;
  Index tokens_, subjects_, clients_, scopes_;
  bool denyUnmatched_ = false;
};

} // namespace lumaquist::config
