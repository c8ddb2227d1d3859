// The proxy choice: which proxy, if any, each scheme and host goes through, from the
// environment's settings.
#include "config/settings.h"
#include "service/proxy.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace lumaquist;
using namespace lumaquist::service;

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
  const test::ScopedEnv variables[] = {
      {"HTTPS_PROXY", "http://upper:1"},
      {"https_proxy", "http://lower:1"},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", "http://lower-plain:1"},
      {"NO_PROXY", ""},
      {"no_proxy", "lower.example"},
      {"LUMAQUIST_API_KEY", "k"},
  };
  const Expected<config::Settings> settings = config::readSettings();
  ASSERT_TRUE(settings);
  const ProxySettings &s = settings->http.proxies;
  EXPECT_EQ(s.httpsProxy, "http://upper:1");
  EXPECT_EQ(s.httpProxy, "http://lower-plain:1");
  EXPECT_EQ(s.noProxy, "lower.example");
  // Messages of a failed proxy name the variable it came from.
  EXPECT_EQ(proxyVariable(s, "https"), "HTTPS_PROXY");
  EXPECT_EQ(proxyVariable(s, "http"), "http_proxy");
}
