// URL splitting, query merging and percent-encoding.
#include "service/url.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::service;

TEST(URL, EscapesQueryComponentsAndPathSegments) {
  // The same text as a query component and as a path segment: the two differ in the space
  // ("+" against "%20") and in the sub-delimiters a segment may keep.
  struct Case {
    std::string in, asQuery, asPath;
  };
  // Each row gives the input, then its query form, then its path form. A slash is escaped in both,
  // so "../.." becomes "..%2F.." and stays one segment. The row with the zero byte passes a length
  // of 5, because building the string from the literal alone would stop at the first zero and lose
  // "%00".
  const Case cases[] = {
      {"plain-text_1.~", "plain-text_1.~", "plain-text_1.~"},
      {"Metro_TV", "Metro_TV", "Metro_TV"},
      {"a b", "a+b", "a%20b"},
      {"a b&c=d", "a+b%26c%3Dd", "a%20b&c=d"},
      {"!$&'()*+,;=:@", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40", "!$&'()*+,;=:@"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"../..", "..%2F..", "..%2F.."},
      {"/?#%+", "%2F%3F%23%25%2B", "%2F%3F%23%25+"},
      {"100%", "100%25", "100%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {std::string("a\r\nb\0", 5), "a%0D%0Ab%00", "a%0D%0Ab%00"},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    // Adds the input to any failure message, since the checks sit in a loop and share the same
    // line numbers.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.asQuery);
    EXPECT_EQ(pathSegmentEscape(c.in), c.asPath);
  }
}

TEST(URL, MergesQueriesSortedByKey) {
  struct Case {
    const char *name;
    std::string existing;
    Query params;
    std::string want;
  };
  // Existing pairs are decoded, merged and encoded again: "a+b%2fc" is read as "a b/c" and written
  // as "a+b%2Fc". Pairs with equal keys keep their order, so z=1 stays ahead of z=3. An empty
  // value is dropped when it comes from the parameters but kept when it is already in the URL.
  const Case cases[] = {
      {"sorted by key",
       "",
       {{"keyword", "x"}, {"date_from", "2024-01-01"}},
       "date_from=2024-01-01&keyword=x"},
      {"empty values left out", "", {{"a", ""}, {"b", ""}}, ""},
      {"space and ampersand", "", {{"q", "a b&c"}}, "q=a+b%26c"},
      {"byte order, capitals first", "", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, "B=2&a=3&b=1"},
      {"existing pairs kept and sorted", "z=1&a=2&z=3", {}, "a=2&z=1&z=3"},
      {"a parameter replaces every earlier value", "a=1&a=2&b=0", {{"a", "9"}}, "a=9&b=0"},
      {"existing escapes re-encoded", "q=a+b%2fc", {}, "q=a+b%2Fc"},
      {"broken escapes dropped", "bad=%zz&k=v&%4", {}, "k=v"},
      {"empty value in the URL kept", "flag=", {}, "flag="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeQuery(c.existing, c.params), c.want);
  }
}

TEST(URL, KeepsPathsAsJoined) {
  struct Case {
    std::string url;
    Query params;
    std::string want;
  };
  // Dot segments and "%2F" must come through untouched, while a bare "?" and the fragment
  // disappear.
  const Case cases[] = {
      {"http://h/v1/posts", {}, "http://h/v1/posts"},
      {"http://h/v1/posts?", {}, "http://h/v1/posts"},
      {"http://h/a%2Fb/../c/./d", {{"q", "1"}}, "http://h/a%2Fb/../c/./d?q=1"},
      {"https://h:8443/base/v1?key=1", {{"a", "2"}}, "https://h:8443/base/v1?a=2&key=1"},
      {"http://h/p#frag", {{"a", "b"}}, "http://h/p?a=b"},
  };
  for (const Case &c : cases) {
    Expected<std::string> got = withQuery(c.url, c.params);
    // ASSERT leaves the test on failure, so the value below is read only when there is one.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(URL, SplitsAndRejects) {
  // Mixed case shows what is normalised: the scheme is lowered, but the host and the text before
  // the query keep their spelling. User info stays out of the host.
  Expected<URLParts> p = splitURL("HTTPS://User@Api.Example.COM:8443/x/y?q=1#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Api.Example.COM");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->beforeQuery, "HTTPS://User@Api.Example.COM:8443/x/y");
  EXPECT_EQ(p->query, "q=1");
  EXPECT_EQ(splitURL("http://[::1]/")->host, "::1");
  // With no port in the URL, the scheme decides it.
  EXPECT_EQ(splitURL("http://h")->port, 80);
  EXPECT_EQ(splitURL("https://h")->port, 443);

  struct Case {
    std::string url, message;
  };
  // Messages quote the input unchanged, even a raw newline. "https:v1" has a scheme but no "//",
  // so it fails on the host; 99999 exceeds the 65535 limit for ports.
  const Case cases[] = {
      {"/v1/posts", "parse URL \"/v1/posts\": missing scheme"},
      {"api.lumaquist.com/v1", "parse URL \"api.lumaquist.com/v1\": missing scheme"},
      {"", "parse URL \"\": missing scheme"},
      {"http:///v1", "parse URL \"http:///v1\": missing host"},
      {"https:v1", "parse URL \"https:v1\": missing host"},
      {"http://h:99999/", "parse URL \"http://h:99999/\": invalid port"},
      {"http://h:8o/", "parse URL \"http://h:8o/\": invalid port"},
      {"http://h/a\nb", "parse URL \"http://h/a\nb\": invalid control character in URL"},
  };
  for (const Case &c : cases) {
    Expected<URLParts> got = splitURL(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.message);
  }
}
