// URL splitting, query merging and percent-encoding, proxy choice and gzip: pure functions.
#include "service/gzip.h"
#include "service/http_client.h"
#include "service/proxy.h"
#include "service/url.h"
#include "support/gzip_maker.h"

#include <gtest/gtest.h>

using namespace lumaquist;
using namespace lumaquist::service;

TEST(URL, EscapesQueryComponents) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain-text_1.~", "plain-text_1.~"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"/?#%+", "%2F%3F%23%25%2B"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(URL, EscapesPathSegments) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Metro_TV", "Metro_TV"},
      {"!$&'()*+,;=:@-._~", "!$&'()*+,;=:@-._~"},
      {"a/b", "a%2Fb"},
      {"../..", "..%2F.."},
      {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\r\nb\0", 5), "a%0D%0Ab%00"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pathSegmentEscape(c.in), c.want) << c.in;
}

TEST(URL, MergesQueriesSortedByKey) {
  struct Case {
    const char *name;
    std::string existing;
    Query params;
    std::string want;
  };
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
  const Case cases[] = {
      {"http://h/v1/posts", {}, "http://h/v1/posts"},
      {"http://h/v1/posts?", {}, "http://h/v1/posts"},
      {"http://h/a%2Fb/../c/./d", {{"q", "1"}}, "http://h/a%2Fb/../c/./d?q=1"},
      {"https://h:8443/base/v1?key=1", {{"a", "2"}}, "https://h:8443/base/v1?a=2&key=1"},
      {"http://h/p#frag", {{"a", "b"}}, "http://h/p?a=b"},
  };
  for (const Case &c : cases) {
    Expected<std::string> got = withQuery(c.url, c.params);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(URL, SplitsAndRejects) {
  Expected<URLParts> p = splitURL("HTTPS://User@Api.Example.COM:8443/x/y?q=1#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Api.Example.COM");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->beforeQuery, "HTTPS://User@Api.Example.COM:8443/x/y");
  EXPECT_EQ(p->query, "q=1");
  EXPECT_EQ(splitURL("http://[::1]/")->host, "::1");
  EXPECT_EQ(splitURL("http://h")->port, 80);
  EXPECT_EQ(splitURL("https://h")->port, 443);

  struct Case {
    std::string url, message;
  };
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

TEST(Proxy, ChoosesPerSchemeAndHonoursExceptions) {
  const ProxySettings both{"http://secure-proxy:3128", "http://plain-proxy:3128", ""};
  struct Case {
    const char *name;
    std::string noProxy;
    std::string scheme, host;
    int port;
    bool proxied;
  };
  const Case cases[] = {
      {"https uses the https proxy", "", "https", "api.example.com", 443, true},
      {"http uses the http proxy", "", "http", "api.example.com", 80, true},
      {"localhost is never proxied", "", "http", "LocalHost", 80, false},
      {"loopback v4 is never proxied", "", "http", "127.8.9.10", 80, false},
      {"loopback v6 is never proxied", "", "http", "::1", 80, false},
      {"mapped loopback is never proxied", "", "http", "::ffff:127.0.0.1", 80, false},
      {"star matches everything", "*", "https", "api.example.com", 443, false},
      {"name matches itself", "example.com", "https", "example.com", 443, false},
      {"name matches subdomains", "example.com", "https", "api.example.com", 443, false},
      {"name is not a bare suffix", "example.com", "https", "badexample.com", 443, true},
      {"dot form skips the domain itself", ".example.com", "https", "example.com", 443, true},
      {"dot form matches subdomains", ".example.com", "https", "a.b.example.com", 443, false},
      {"star-dot form is the dot form", "*.example.com", "https", "example.com", 443, true},
      {"entries are trimmed and case-folded", " foo , EXAMPLE.com ", "https", "Api.Example.com",
       443, false},
      {"port must match when given", "example.com:8443", "https", "example.com", 443, true},
      {"port matches", "example.com:8443", "https", "example.com", 8443, false},
      {"IP address matches itself", "10.1.2.3", "http", "10.1.2.3", 80, false},
      {"other IP not matched", "10.1.2.3", "http", "10.1.2.4", 80, true},
      {"CIDR range", "10.0.0.0/8", "http", "10.200.1.1", 80, false},
      {"outside CIDR range", "10.0.0.0/8", "http", "11.0.0.1", 80, true},
      {"IPv6 CIDR", "fd00::/8", "http", "fd12::1", 80, false},
      {"bracketed IPv6 with port", "[fd00::1]:80", "http", "fd00::1", 80, false},
      {"empty entries ignored", ",,", "http", "example.com", 80, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings s = both;
    s.noProxy = c.noProxy;
    const std::string got = chooseProxy(s, c.scheme, c.host, c.port);
    const std::string want = !c.proxied            ? ""
                             : c.scheme == "https" ? both.httpsProxy
                                                   : both.httpProxy;
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(chooseProxy({"", "http://p:1", ""}, "https", "example.com", 443), "");
}

TEST(Proxy, ReadsUpperCaseFirst) {
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  unsetenv("HTTP_PROXY");
  setenv("http_proxy", "http://lower-plain:1", 1);
  setenv("NO_PROXY", "", 1);
  setenv("no_proxy", "lower.example", 1);
  const ProxySettings s = ProxySettings::fromEnvironment();
  EXPECT_EQ(s.httpsProxy, "http://upper:1");
  EXPECT_EQ(s.httpProxy, "http://lower-plain:1");
  EXPECT_EQ(s.noProxy, "lower.example");
  for (const char *name : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"})
    unsetenv(name);
}

TEST(Gzip, DecompressesMembersAndRejectsCorruption) {
  const std::string text(100000, 'x');
  const auto plain = [](std::string_view compressed) {
    Expected<Buffer> out = gunzip(compressed, kMaxAnswerBytes);
    return out ? std::string(out->view()) : "error: " + out.error().message();
  };
  EXPECT_EQ(plain(test::gzipped(text)), text);
  EXPECT_EQ(plain(test::gzipped("ab") + test::gzipped("cd")), "abcd");
  EXPECT_EQ(plain(""), "");
  std::string badChecksum = test::gzipped(text);
  badChecksum[badChecksum.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
  EXPECT_EQ(plain(badChecksum), "error: gzip: incorrect data check");
  const std::string whole = test::gzipped(text);
  EXPECT_EQ(plain(whole.substr(0, whole.size() - 4)), "error: gzip: unexpected end of data");
  EXPECT_EQ(plain(whole + "trailing"), "error: gzip: incorrect header check");
  EXPECT_EQ(plain("not gzip at all"), "error: gzip: incorrect header check");
}

TEST(Gzip, StopsAtTheLimitAndTakesAnyPieces) {
  const std::string text(100000, 'x');
  const std::string compressed = test::gzipped(text) + test::gzipped("yz");
  EXPECT_TRUE(gunzip(compressed, text.size() + 2));
  EXPECT_EQ(gunzip(compressed, text.size() + 1).error().message(),
            "gzip: output larger than the limit");
  // Fed a byte at a time, the members come out the same.
  Buffer out;
  GzipDecoder decoder;
  for (const char c : compressed)
    ASSERT_EQ(decoder.feed(std::string_view(&c, 1), out, kMaxAnswerBytes), GzipDecoder::Status::Ok);
  EXPECT_EQ(decoder.finish(), GzipDecoder::Status::Ok);
  EXPECT_EQ(out.view(), text + "yz");
}
