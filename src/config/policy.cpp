/*
 * Turns policy text into an ordered list of rules with one hash index per match kind, and finds
 * the rule a caller falls under. Parsing goes line by line: ruleOf reads a rule's options, then
 * parse enters the rule's value in its kind's index and appends the rule. A rule's place in the
 * list is its rank, so a lookup keeps the smallest place found for the caller's parts. The first
 * faulty line ends the parse. Pointers handed out point into the policy's own rules and last no
 * longer than they do.
 */
#include "config/policy.h"

#include "base/file.h"
#include "base/text.h"
#include "config/tokens.h"
#include "tools/catalogue.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace lumaquist::config {

namespace {

// The greatest std::size_t, so std::min of it and a real place gives the real place, and "no rule
// yet" needs no case of its own.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A byte above 0x7F fails one of the two tests whether char is signed or not. Empty text passes,
// so callers test for that themselves.
bool isVisible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

/// The next word of `rest` (blank-separated), taken off its front.
std::string_view nextWord(std::string_view &rest) {
  std::size_t start = 0;
  while (start < rest.size() && isBlank(rest[start]))
    ++start;
  std::size_t end = start;
  while (end < rest.size() && !isBlank(rest[end]))
    ++end;
  const std::string_view word = rest.substr(start, end - start);
  // The blank before the next word stays in `rest` and is skipped by the next call. At the end of
  // the text `end` equals the size, which substr allows: `rest` becomes empty and later calls
  // return an empty word, the sign that ends ruleOf's loop.
  rest = rest.substr(end);
  return word;
}

/// A rule's name: letters, digits and ".", "_", "-", as a log field shows it bare.
bool isRuleName(std::string_view name) {
  return !name.empty() && name.size() <= Policy::kMaxNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

/// A value of match=: visible ASCII (a blank ends the option), within the length limit.
bool isMatchValue(std::string_view value) {
  return !value.empty() && value.size() <= Policy::kMaxValueLength && isVisible(value);
}

struct KindName {
  std::string_view name;
  MatchKind kind;
};
constexpr KindName kKinds[] = {{"token", MatchKind::Token},
                               {"sub", MatchKind::Subject},
                               {"client", MatchKind::Client},
                               {"scope", MatchKind::Scope}};

/// The rule of one "rule ..." line after its first word; an error says what is wrong.
Expected<PolicyRule> ruleOf(std::string_view rest) {
  PolicyRule rule;
  const std::string_view name = nextWord(rest);
  // In "rule match=token:a" the option stands where the name belongs; its "=" is no name
  // character, so the forgotten name is reported here.
  if (!isRuleName(name) || name.find('=') != std::string_view::npos)
    return Error("a rule needs a name (letters, digits, \".\", \"_\", \"-\", at most " +
                 std::to_string(Policy::kMaxNameLength) + ") after \"rule\"");
  rule.name = name;
  // One flag per option, to refuse a repeat. An option not given leaves PolicyRule's default in
  // place, except match=, whose flag is tested after the loop.
  bool matched = false, listed = false, limited = false, keyed = false;
  for (std::string_view option = nextWord(rest); !option.empty(); option = nextWord(rest)) {
    const std::size_t eq = option.find('=');
    // The cut is at the first "=", so the value may hold more of them: "key_file=/a=b" gives the
    // key "key_file" and the value "/a=b".
    const std::string_view key = option.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
    const auto twice = [&](bool &seen) {
      const bool again = seen;
      seen = true;
      return again;
    };
    if (eq == std::string_view::npos)
      return Error("\"" + std::string(option.substr(0, 40)) +
                   "\" is not an option: write match=, tools=, calls_per_minute= or key_file=");
    if (key == "match") {
      if (twice(matched)) return Error("match= is given twice");
      const std::size_t colon = value.find(':');
      const std::string_view kind = value.substr(0, colon);
      const auto *known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                       [&](const KindName &k) { return k.name == kind; });
      // The colon needs its own test: without one, `kind` is the whole value, and a bare "token"
      // would be found in the table.
      if (colon == std::string_view::npos || known == std::end(kKinds))
        return Error("match= takes token:NAME, sub:SUBJECT, client:ID or scope:SCOPE");
      if (!isMatchValue(value.substr(colon + 1)))
        return Error("match=" + std::string(kind) +
                     ": needs a value of visible characters, at most " +
                     std::to_string(Policy::kMaxValueLength));
      rule.kind = known->kind;
      rule.value = value.substr(colon + 1);
    } else if (key == "tools") {
      if (twice(listed)) return Error("tools= is given twice");
      // A new rule starts with all tools set; they are cleared so that the names listed are the
      // only ones left.
      rule.tools.reset();
      std::string unknown;
      forEachListEntry(value, [&](std::string_view tool) {
        const std::optional<std::size_t> index = tools::toolIndex(tool);
        if (!index) unknown = tool.substr(0, Policy::kMaxNameLength);
        if (index) rule.tools.set(*index);
        return index.has_value();
      });
      // List entries are never empty, so a non-empty `unknown` means that the visit stopped at a
      // bad name.
      if (!unknown.empty())
        return Error("tools= names an unknown tool \"" + unknown + "\" (the tools are " +
                     tools::toolNameList() + ")");
      if (rule.tools.none()) return Error("tools= names no tool");
    } else if (key == "calls_per_minute") {
      if (twice(limited)) return Error("calls_per_minute= is given twice");
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that is no digit, so "10x" fails the end test, and
      // a number too large for std::size_t sets `ec`. Zero is refused because in PolicyRule it
      // means that no quota was given.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1 ||
          n > Policy::kGreatestCallsPerMinute)
        return Error("calls_per_minute= takes a whole number from 1 to " +
                     std::to_string(Policy::kGreatestCallsPerMinute));
      rule.callsPerMinute = n;
    } else if (key == "key_file") {
      if (twice(keyed)) return Error("key_file= is given twice");
      if (value.empty()) return Error("key_file= needs a path");
      const std::string path(value);
      // The key is read while the line is parsed, so a bad key file fails the whole policy at load
      // and not a later call.
      Expected<std::string> read = file::readFirstLine(path, Policy::kMaxKeyBytes);
      // The reason names the file and what went wrong, never what it holds.
      if (!read) return Error("key_file= cannot be read: " + read.error().message());
      if (read->empty()) return Error("key_file= names a file whose first line is empty");
      if (!isVisible(*read))
        return Error("key_file= names a file whose first line is not visible ASCII alone");
      rule.key = std::move(*read);
      // Taken from rule.key, since the move above has emptied `*read` of its key.
      rule.keyDigest = digestName(rule.key, 8);
    } else {
      return Error("unknown option \"" + std::string(key.substr(0, 40)) +
                   "\": write match=, tools=, calls_per_minute= or key_file=");
    }
  }
  if (!matched) return Error("a rule needs match=KIND:VALUE");
  return rule;
}

} // namespace

Expected<Policy> Policy::load(const std::string &path) {
  Expected<std::string> text = file::readWhole(path, kMaxFileBytes);
  if (!text) return Error("cannot read " + text.error().message());
  // The rules hold copies of what they need from the text, so `text` may go when this returns.
  return parse(*text, path);
}

Expected<Policy> Policy::parse(std::string_view text, const std::string &origin) {
  Policy policy;
  bool defaulted = false;
  std::string_view rest = text;
  // The count goes up in the loop header, so blank lines and comments, which leave by `continue`,
  // are counted and errors give the line an editor shows.
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trimHTTPWhitespace(line); // a CRLF line's carriage return too
    if (line.empty() || line.front() == '#') continue;
    const auto lineError = [&](const std::string &what) {
      std::string message = origin;
      message.append(" line ").append(std::to_string(number)).append(": ").append(what);
      return Error(std::move(message));
    };
    const std::string_view first = nextWord(line);
    if (first == "default") {
      const std::string_view choice = nextWord(line);
      if ((choice != "allow" && choice != "deny") || !nextWord(line).empty())
        return lineError("write \"default allow\" or \"default deny\"");
      // A second line is refused even when it repeats the same choice. With no such line at all,
      // denyUnmatched_ stays false and unmatched callers are allowed.
      if (defaulted) return lineError("a second \"default\" line");
      defaulted = true;
      policy.denyUnmatched_ = choice == "deny";
      continue;
    }
    if (first != "rule")
      return lineError("a line is \"rule NAME match=KIND:VALUE ...\", \"default allow|deny\" or a "
                       "comment");
    Expected<PolicyRule> rule = ruleOf(line);
    if (!rule) return lineError(rule.error().message());
    if (std::any_of(policy.rules_.begin(), policy.rules_.end(),
                    [&](const PolicyRule &r) { return r.name == rule->name; }))
      return lineError("a second rule named " + rule->name);
    // The first rule of a value is the one that matches it: later ones are never reached.
    policy.indexOf(rule->kind).try_emplace(rule->value, policy.rules_.size());
    policy.rules_.push_back(std::move(*rule));
  }
  return policy;
}

const Policy::Index &Policy::indexOf(MatchKind kind) const {
  switch (kind) {
  case MatchKind::Token:
    return tokens_;
  case MatchKind::Subject:
    return subjects_;
  case MatchKind::Client:
    return clients_;
  case MatchKind::Scope:
    return scopes_;
  }
  return tokens_;
}

Policy::Index &Policy::indexOf(MatchKind kind) {
  // The cast is sound because this overload runs on a Policy that is not const; it lets one switch
  // serve both.
  return const_cast<Index &>(std::as_const(*this).indexOf(kind));
}

std::size_t Policy::earlier(const Index &index, std::string_view value, std::size_t best) {
  // An empty part of the caller matches nothing, and ruleOf admits no rule with an empty value.
  // With `best` at 4, a value found at 2 gives 2 and one found at 6 leaves 4.
  if (value.empty() || index.empty()) return best;
  const auto found = index.find(value);
  return found == index.end() ? best : std::min(best, found->second);
}

const PolicyRule *Policy::match(const PolicyCaller &caller) const {
  // The order of the lookups does not matter, as each keeps the smaller place: a token found at 3
  // and a scope found at 1 give rule 1.
  std::size_t best = earlier(tokens_, caller.token, kNone);
  best = earlier(subjects_, caller.subject, best);
  best = earlier(clients_, caller.clientId, best);
  for (const std::string &scope : caller.scopes)
    best = earlier(scopes_, scope, best);
  return best == kNone ? nullptr : &rules_[best];
}

const PolicyRule *Policy::scopeRuleGiving(std::size_t tool, const PolicyRule *matched,
                                          std::span<const std::string> scopes) const {
  // The subtraction needs `matched` to point into this policy's rules_, as a result of match() on
  // the same object does. With null, every scope rule counts as ahead.
  const std::size_t before =
      matched ? static_cast<std::size_t>(matched - rules_.data()) : rules_.size();
  std::size_t best = kNone;
  for (const auto &[scope, index] : scopes_) {
    // The map has no useful order, so `best` shrinks towards the earliest rule as the walk goes
    // on. These cheap tests come before the search through the caller's scopes.
    if (index >= before || index >= best || !rules_[index].tools.test(tool)) continue;
    if (std::find(scopes.begin(), scopes.end(), scope) != scopes.end()) continue;
    best = index;
  }
  return best == kNone ? nullptr : &rules_[best];
}

} // namespace lumaquist::config
