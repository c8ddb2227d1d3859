// The policy file (LUMAQUIST_HTTP_POLICY_FILE) read in this process: which lines it takes and
// how it refuses the others (by line, never showing a key), which rule a caller matches, which
// scope would give a caller a tool held back, and a rule's own quota.
#include "base/clock.h"
#include "config/policy.h"
#include "front/http/client_quota.h"
#include "tools/catalogue.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumaquist;
using config::MatchKind;
using config::Policy;
using config::PolicyCaller;

namespace {

// The fixture lends fileOf, which takes a text and gives back the path of a file holding it, and
// folder_. Tests that need no file on disk stand under PolicyMatch instead.
class PolicyFile : public test::TempFolderTest {};

// Gives a tool's position in the catalogue, which serves both as the bit to test in a rule's tools
// and as the argument of scopeRuleGiving. The lookup's result is dereferenced unchecked, so the
// name must be one the catalogue knows.
std::size_t tool(std::string_view name) {
  return *tools::toolIndex(name);
}

// One text carries the forms a line may take: a comment, a blank line, an indented comment, words
// parted by tabs or several blanks, and a line that ends in CRLF. The checks then go rule by rule,
// so the order of the rules in the text matters.
TEST_F(PolicyFile, ReadsRulesDefaultsAndComments) {
  // The key read back below has neither the CRLF nor the second line: only the first line counts,
  // without its line end.
  const std::string key = fileOf("a-service-key-0123\r\nsecond line ignored\n");
  const Expected<Policy> policy =
      Policy::parse("# who may call what\n"
                    "\n"
                    "   # an indented comment\n"
                    "rule ops match=token:ci-bot tools=get_balance,get_post calls_per_minute=30 "
                    "key_file=" +
                        key +
                        "\r\n"
                        "rule\tviewers\tmatch=scope:lumaquist:read   tools=search_posts\n"
                        "rule by-sub match=sub:ana\n"
                        "rule by.client match=client:host-app\n"
                        "default deny\n",
                    "policy");
  ASSERT_TRUE(policy) << policy.error().message();
  // Comments, the blank line and the default line make no rule. The count is asserted because the
  // checks below index up to rules()[3].
  ASSERT_EQ(policy->rules().size(), 4u);
  EXPECT_TRUE(policy->deniesUnmatched());
  const config::PolicyRule &ops = policy->rules()[0];
  EXPECT_EQ(ops.name, "ops");
  EXPECT_EQ(ops.kind, MatchKind::Token);
  EXPECT_EQ(ops.value, "ci-bot");
  // The count of 2 together with the two bits tested next proves that no other tool was let in.
  EXPECT_EQ(ops.tools.count(), 2u);
  EXPECT_TRUE(ops.tools.test(tool("get_balance")) && ops.tools.test(tool("get_post")));
  EXPECT_EQ(ops.callsPerMinute, 30u);
  EXPECT_EQ(ops.key, "a-service-key-0123");
  EXPECT_EQ(ops.keyDigest, "803dac57"); // sha256sum of the key, its first 8 digits
  // This line uses tabs and a run of three blanks between its words, so the right values here show
  // that either kind of gap parts them.
  const config::PolicyRule &viewers = policy->rules()[1];
  EXPECT_EQ(viewers.kind, MatchKind::Scope);
  EXPECT_EQ(viewers.value, "lumaquist:read"); // the first ":" ends the kind
  EXPECT_TRUE(policy->rules()[2].tools.all()) << "no tools= gives every tool";
  // A rule without calls_per_minute= reads as 0. A written calls_per_minute=0 is refused in the
  // next test, so 0 can only mean that the rule gives no quota.
  EXPECT_EQ(policy->rules()[2].callsPerMinute, 0u);
  EXPECT_TRUE(policy->rules()[2].key.empty());
  EXPECT_EQ(policy->rules()[3].kind, MatchKind::Client);

  // An empty text is a valid policy with no rules, not an error.
  const Expected<Policy> empty = Policy::parse("", "policy");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->deniesUnmatched()) << "default allow by default";
  EXPECT_TRUE(empty->rules().empty());
}

TEST_F(PolicyFile, RefusesABadLineNamingItsNumber) {
  const std::string key = fileOf("good-key\n");
  // The first line is empty and the second is not: the reader must refuse the file rather than go
  // on to the next line, and must not quote that line either.
  const std::string emptyKey = fileOf("\nsecret-on-line-two\n");
  // The escape ends before "k", which is no hexadecimal digit, so the file holds the byte 0x01
  // followed by "key".
  const std::string controlKey = fileOf("secret\x01key\n");
  const std::string blankKey = fileOf("secret key\n");
  // One byte past the limit, the smallest key that must be refused for its length. It is made of
  // one letter so that the search for "kkkk" below finds any part of it in a message.
  const std::string longKey = fileOf(std::string(Policy::kMaxKeyBytes + 1, 'k') + "\n");
  struct Case {
    const char *name;
    std::string line;
    std::string want; ///< what the message says after "policy line 2: "
  };
  // The lengths and numbers sit just past what is taken: a name of 65 characters, a value of 257,
  // a quota of 1000001. The wanted words are fragments found anywhere in the message, so a
  // reworded message needs its fragment changed here. The case of the folder relies on /tmp being
  // a directory, and the rule that repeats a name relies on the good first line being named
  // "first".
  const Case cases[] = {
      {"another first word", "allow everyone", "a line is \"rule NAME match=KIND:VALUE ...\""},
      {"no name", "rule", "a rule needs a name"},
      {"a name with a quote", "rule a\"b match=token:x", "a rule needs a name"},
      {"a name too long", "rule " + std::string(65, 'n') + " match=token:x", "a rule needs a name"},
      {"no match", "rule a tools=get_balance", "a rule needs match=KIND:VALUE"},
      {"an unknown kind", "rule a match=user:ana", "match= takes token:NAME"},
      {"a kind without a value", "rule a match=sub:", "match=sub: needs a value"},
      {"no colon", "rule a match=ana", "match= takes token:NAME"},
      {"a value too long", "rule a match=sub:" + std::string(257, 'v'), "needs a value"},
      {"match twice", "rule a match=sub:a match=sub:b", "match= is given twice"},
      {"an unknown tool", "rule a match=sub:a tools=get_balance,get_weather",
       "tools= names an unknown tool \"get_weather\" (the tools are search_posts,"},
      {"a tool in the wrong case", "rule a match=sub:a tools=Get_Balance",
       "unknown tool \"Get_Balance\""},
      {"no tool", "rule a match=sub:a tools=", "tools= names no tool"},
      {"only commas", "rule a match=sub:a tools=,,", "tools= names no tool"},
      {"a quota of 0", "rule a match=sub:a calls_per_minute=0", "calls_per_minute= takes"},
      {"a quota past the most", "rule a match=sub:a calls_per_minute=1000001",
       "calls_per_minute= takes"},
      {"a quota with a sign", "rule a match=sub:a calls_per_minute=+5", "calls_per_minute= takes"},
      {"a quota of words", "rule a match=sub:a calls_per_minute=ten", "calls_per_minute= takes"},
      {"an unknown option", "rule a match=sub:a key=abc", "unknown option \"key\""},
      {"a word that is no option", "rule a match=sub:a everything",
       "\"everything\" is not an option"},
      {"a missing key file", "rule a match=sub:a key_file=/nonexistent/key",
       "key_file= cannot be read: /nonexistent/key: No such file or directory"},
      {"a folder as key file", "rule a match=sub:a key_file=/tmp", "/tmp: Is a directory"},
      {"an empty first line", "rule a match=sub:a key_file=" + emptyKey,
       "key_file= names a file whose first line is empty"},
      {"a control byte in the key", "rule a match=sub:a key_file=" + controlKey,
       "not visible ASCII alone"},
      {"a blank in the key", "rule a match=sub:a key_file=" + blankKey, "not visible ASCII alone"},
      {"a key past the limit", "rule a match=sub:a key_file=" + longKey,
       "has a first line longer than the 4096-byte limit"},
      {"no path", "rule a match=sub:a key_file=", "key_file= needs a path"},
      {"a second rule of one name", "rule first match=sub:b key_file=" + key,
       "a second rule named first"},
      {"default of another word", "default maybe", "write \"default allow\" or \"default deny\""},
      {"default with more", "default deny now", "write \"default allow\" or \"default deny\""},
      {"a second default", "default allow", "a second \"default\" line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "rule first match=token:x\n" + c.line + "\n";
    // The default line comes first for the case of a second one.
    const std::string file = c.line.starts_with("default allow") ? "default deny\n" + c.line : text;
    const Expected<Policy> policy = Policy::parse(file, "policy");
    // A line wrongly taken ends the whole test here, since there is no error to read from a policy
    // that parsed; the cases after it do not run.
    ASSERT_FALSE(policy);
    const std::string &message = policy.error().message();
    EXPECT_TRUE(message.starts_with("policy line 2: ")) << message;
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    // The pieces cover the key files written above: "secret" stands in three of them, "good-key"
    // in the one with a usable key, "kkkk" in the long one.
    for (const char *secret : {"secret", "good-key", "kkkk"})
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

// With load, the path stands where parse had the name given by its caller, so a bad line is
// reported as the path, a blank and the line number.
TEST_F(PolicyFile, LoadNamesThePathAndItsLimit) {
  const Expected<Policy> missing = Policy::load(folder_ + "/none");
  ASSERT_FALSE(missing);
  // The whole message is compared, with the system's own words for a missing file at its end.
  EXPECT_EQ(missing.error().message(),
            "cannot read " + folder_ + "/none: No such file or directory");
  const std::string path = fileOf("rule a match=token:x\nrule b match=token:\n");
  const Expected<Policy> bad = Policy::load(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(path + " line 2: ")) << bad.error().message();
  // The text is one long comment, which would parse as an empty policy; only its size, one byte
  // past the limit, can be the reason for the refusal.
  const Expected<Policy> large = Policy::load(fileOf(std::string(Policy::kMaxFileBytes + 1, '#')));
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().message().find("holds more than the 4194304-byte (4 MiB) limit"),
            std::string::npos);
}

// A caller is described by its token's name, its subject, its client id and its scopes, in that
// order. Several rules may fit one caller, and the one written first in the file decides.
TEST(PolicyMatch, TheFirstRuleThatMatchesWins) {
  // Two pairs are there on purpose: "ana-again" repeats the value of "ana" and must not replace
  // it, and "ci-as-sub" has the value of "t" under another kind, so a lookup by value alone would
  // mix them up.
  const Expected<Policy> policy = Policy::parse("rule t match=token:ci\n"
                                                "rule admin match=scope:admin\n"
                                                "rule ana match=sub:ana\n"
                                                "rule app match=client:app\n"
                                                "rule read match=scope:read\n"
                                                "rule ana-again match=sub:ana\n"
                                                "rule ci-as-sub match=sub:ci\n",
                                                "policy");
  ASSERT_TRUE(policy);
  // The list `both` has read before admin while the rules have admin before read: the answer
  // "admin" shows that the order of the rules decides, not the order of the caller's scopes.
  const std::vector<std::string> none, read{"read"}, both{"read", "admin"}, other{"x", "y"};
  struct Case {
    const char *name;
    PolicyCaller caller;
    const char *want; ///< the rule's name, or "" for none
  };
  // For ana with client app and the scopes read and admin, the rules admin, ana, app and read all
  // fit; admin stands first of them and wins. With the scope read alone, ana wins, because the
  // read rule stands behind it.
  const Case cases[] = {
      {"a token by name", {"ci", "", "", none}, "t"},
      {"an unknown token", {"cd", "", "", none}, ""},
      {"a token's name is no subject", {"", "", "", none}, ""},
      {"the kinds stay apart", {"", "ci", "", none}, "ci-as-sub"},
      {"a subject", {"", "ana", "", none}, "ana"},
      {"a subject, compared whole and in case", {"", "Ana", "", none}, ""},
      {"a client id", {"", "bo", "app", none}, "app"},
      {"a subject ahead of its client", {"", "ana", "app", none}, "ana"},
      {"a scope ahead of the subject", {"", "ana", "app", both}, "admin"},
      {"a later scope", {"", "ana", "app", read}, "ana"},
      {"a scope alone", {"", "bo", "", read}, "read"},
      {"scopes no rule names", {"", "bo", "", other}, ""},
      {"nothing at all", {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const config::PolicyRule *rule = policy->match(c.caller);
    // A null answer is turned into "" so that one column of the table covers both a rule's name
    // and no match.
    EXPECT_EQ(rule ? rule->name : "", c.want);
  }
}

// Given a tool and the rule that matched, the lookup names a scope rule that would win instead and
// gives the tool. Only rules ahead of the matched one can do that, since the first match wins.
TEST(PolicyMatch, FindsTheScopeThatWouldGiveATool) {
  const Expected<Policy> policy =
      Policy::parse("rule admin match=scope:admin\n"
                    "rule writer match=scope:write tools=get_balance,get_trending\n"
                    "rule reader match=scope:read tools=get_balance\n"
                    "rule late match=scope:late\n",
                    "policy");
  ASSERT_TRUE(policy);
  // The cases pass the matched rule as a pointer into this policy's own list, so the indexes below
  // are the places of the rules in the text above: 0 admin, 1 writer, 2 reader, 3 late.
  const auto &rules = policy->rules();
  const std::vector<std::string> read{"read"}, writeAndRead{"write", "read"}, late{"late"};
  struct Case {
    const char *name;
    std::string tool;
    const config::PolicyRule *matched;
    std::vector<std::string> scopes;
    const char *want; ///< the rule that would match instead, or ""
  };
  // The admin rule has no tools= and so gives them all, which makes it the answer wherever it
  // stands ahead. When it is itself the matched rule, nothing is ahead of it and the answer is
  // null.
  const Case cases[] = {
      {"the first rule ahead that gives it", "get_trending", &rules[2], read, "admin"},
      {"a tool only the first gives", "get_post", &rules[2], read, "admin"},
      {"a scope held is no step", "get_post", &rules[1], writeAndRead, "admin"},
      {"nothing ahead of the first rule", "get_post", &rules[0], {"admin"}, ""},
      {"a rule behind the one matched never wins", "get_post", &rules[3], late, "admin"},
      {"for a caller no rule matched, any rule", "get_trending", nullptr, {}, "admin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const config::PolicyRule *rule = policy->scopeRuleGiving(tool(c.tool), c.matched, c.scopes);
    EXPECT_EQ(rule ? rule->name : "", c.want);
  }
  // Without the admin rule, the writer's scope is the step for get_trending, none for get_post.
  const Expected<Policy> narrow =
      Policy::parse("rule writer match=scope:write tools=get_balance,get_trending\n"
                    "rule reader match=scope:read tools=get_balance\n",
                    "policy");
  ASSERT_TRUE(narrow);
  // The reader, at index 1, lacks get_trending; the writer ahead of it has that tool, so its scope
  // is the step to take.
  const config::PolicyRule *step =
      narrow->scopeRuleGiving(tool("get_trending"), &narrow->rules()[1], read);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->value, "write");
  // Neither rule gives get_post, so no scope would help and the answer is null.
  EXPECT_EQ(narrow->scopeRuleGiving(tool("get_post"), &narrow->rules()[1], read), nullptr);
}

// The modulo makes rules 4000 to 4999 repeat the values t0 to t999, so a thousand values are named
// twice and the others once.
TEST(PolicyMatch, ARuleOfThousandsIsFoundByItsValue) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "rule r" + std::to_string(i) + " match=token:t" + std::to_string(i % 4000) + "\n";
  const Expected<Policy> policy = Policy::parse(text, "policy");
  ASSERT_TRUE(policy);
  const std::vector<std::string> none;
  // t3999 is named by rule 3999 first; t10 by rule 10 and again by rule 4010.
  EXPECT_EQ(policy->match({"t3999", "", "", none})->name, "r3999");
  // A lookup table in which a later rule overwrote an earlier one would answer r4010 here.
  EXPECT_EQ(policy->match({"t10", "", "", none})->name, "r10");
  // The highest value written is t3999, so t4000 has no rule.
  EXPECT_EQ(policy->match({"t4000", "", "", none}), nullptr);
}

// The arguments of admit are the client, the number of calls asked for and, when given, the quota
// of the client's rule. Without the third, the quota of the constructor applies.
TEST(ClientQuota, ARuleOfItsOwnStandsInsteadOfTheGlobalOne) {
  // Time moves only through advance, so the refill below can be checked to the second.
  ManualClock clock;
  http::ClientQuota quota(2, clock);
  // The global quota for one client, a rule's of 6 for another: each bucket its own size.
  EXPECT_TRUE(quota.admit("a", 2).admitted);
  EXPECT_FALSE(quota.admit("a", 1).admitted);
  EXPECT_TRUE(quota.admit("b", 6, 6).admitted);
  const http::ClientQuota::Decision refused = quota.admit("b", 1, 6);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retryAfter, std::chrono::seconds(10)) << "6 a minute: one every 10 s";
  clock.advance(std::chrono::seconds(10));
  // Ten seconds bring back one call of the six a minute, which is just what is asked for.
  EXPECT_TRUE(quota.admit("b", 1, 6).admitted);
  // A rule without a quota of its own under no global one: anything passes.
  http::ClientQuota open(0, clock);
  EXPECT_TRUE(open.admit("c", 1000, 0).admitted);
  // A quota that shrinks (a reload) keeps no more calls than it holds now.
  EXPECT_TRUE(open.admit("d", 1, 100).admitted);
  // One call of 100 leaves 99 in the bucket; under the new quota of 3 it is cut to 3, which these
  // calls use up. Had the 99 been kept, the next line would be admitted.
  EXPECT_TRUE(open.admit("d", 3, 3).admitted);
  EXPECT_FALSE(open.admit("d", 1, 3).admitted);
}

} // namespace
