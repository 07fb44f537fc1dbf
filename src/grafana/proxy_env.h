// The proxy of a request, chosen from HTTPS_PROXY, HTTP_PROXY and NO_PROXY as
// Go's http.ProxyFromEnvironment chooses it: Grafana forwards these to its
// plugins, and a plugin built on Go's SDK follows them so.
//
// - Each variable in upper case, else in lower case (an empty value is unset).
// - https URLs take HTTPS_PROXY, http URLs HTTP_PROXY; other schemes none. A
//   value without one of the schemes http, https, socks5, socks5h reads as
//   "http://" + value; one that does not parse is ignored.
// - localhost and loopback addresses are never proxied. NO_PROXY is a comma
//   list: "*" (nothing proxied); an IP address or CIDR block; a host name,
//   "example.com" matching it and its subdomains, ".example.com" and
//   "*.example.com" only its subdomains; each entry but a CIDR with an
//   optional ":port" that limits it to that port (a URL without a port has its
//   scheme's). Host names compare case-insensitively; non-ASCII names are not
//   converted to punycode, unlike Go.
// - In a CGI process (REQUEST_METHOD set) HTTP_PROXY may be the client's
//   "Proxy:" header, so it is refused, with Go's error.
//
// Immutable once built; ProxyConfig::process() is read from the process's
// environment once, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace grafana {

struct ProxyEnvironment {
  std::string httpProxy = {}, httpsProxy = {}, noProxy = {};
  bool cgi = false;

  // `getenv` answers a variable's value, or null when it is unset.
  static ProxyEnvironment read(const std::function<const char*(const char*)>& getenv);
};

class ProxyConfig {
 public:
  explicit ProxyConfig(const ProxyEnvironment& env);

  // The proxy for a request to `target`, or nullopt to connect directly.
  base::Result<std::optional<base::Url>> proxyFor(const base::Url& target) const;

  static std::shared_ptr<const ProxyConfig> process();

 private:
  using Ip = std::array<uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6
  struct IpEntry {
    Ip ip;
    int bits = 128;    // a CIDR's prefix length, counted in the 16 bytes
    std::string port;  // empty: any
  };
  struct DomainEntry {
    std::string suffix;      // ".example.com"
    bool matchSelf = false;  // "example.com" also matches itself
    std::string port;
  };

  bool useProxy(const std::string& host, const std::string& port) const;

  std::optional<base::Url> http_, https_;
  bool cgi_ = false;
  bool all_ = false;  // NO_PROXY=*
  std::vector<IpEntry> ips_;
  std::vector<DomainEntry> domains_;
};

// Go's url.Hostname() and url.Port() of a URL's host[:port].
std::pair<std::string, std::string> splitHostPort(std::string_view host);

}  // namespace grafana
