// Choosing a proxy for one request from the proxy settings of the environment.
#pragma once

#include <string>
#include <string_view>

namespace lumaquist::service {

/// Proxy settings as read from the environment once, at start-up (rpc/settings.h).
struct ProxySettings {
  std::string httpsProxy; ///< HTTPS_PROXY, else https_proxy
  std::string httpProxy;  ///< HTTP_PROXY, else http_proxy
  std::string noProxy;    ///< NO_PROXY, else no_proxy
  /// The variables the two proxies came from, named in the messages of proxy failures.
  std::string_view httpsProxyVariable = "HTTPS_PROXY";
  std::string_view httpProxyVariable = "HTTP_PROXY";
};

/// The variable that names the proxy for `scheme` requests ("HTTPS_PROXY", "http_proxy", ...).
std::string_view proxyVariable(const ProxySettings &settings, std::string_view scheme);

/// The proxy for a request to `scheme`://`host`:`port`, or "" to connect directly.
/// https requests use httpsProxy, http requests httpProxy. Direct, whatever the settings:
/// "localhost" and loopback addresses, and hosts that match an entry of noProxy. Entries are
/// comma-separated: "*" matches every host; a host name matches itself and its subdomains;
/// ".domain" (or "*.domain") matches subdomains only; an IP address matches itself; a CIDR
/// range matches the addresses in it; a name or address may carry ":port" to match that port
/// only.
std::string chooseProxy(const ProxySettings &settings, std::string_view scheme,
                        std::string_view host, int port);

} // namespace lumaquist::service
