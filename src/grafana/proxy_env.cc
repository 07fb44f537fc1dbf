#include "grafana/proxy_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace grafana {

namespace {

using Ip = std::array<uint8_t, 16>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isMapped(const Ip& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) && ip[10] == 0xff && ip[11] == 0xff;
}

// Go's net.ParseIP: dotted IPv4 without leading zeros, or IPv6 without a zone.
std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (isMapped(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

bool samePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Go's net.ParseCIDR; the prefix length is counted in the 16 bytes.
std::optional<std::pair<Ip, int>> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  if (!ip || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int n = std::stoi(std::string(digits));
  // Written as IPv4, the length counts IPv4's 32 bits.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  int bits = v4 ? 96 + n : n;
  // The network's own address: masked, it may no longer be an IPv4 one.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    (*ip)[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return std::pair{*ip, bits};
}

// Go's net.SplitHostPort: "host:port" or "[host]:port", the port required.
std::optional<std::pair<std::string, std::string>> netSplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1, k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', j) != std::string_view::npos || hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

// A proxy value as Go reads it: a URL of a proxy scheme, else "http://" + value.
std::optional<base::Url> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto url = base::Url::parse(value);
  bool known =
      url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "socks5" || url->scheme == "socks5h");
  if (!known)
    if (auto withScheme = base::Url::parse("http://" + value)) return *withScheme;
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos &&
      std::all_of(hp.begin() + colon + 1, hp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

ProxyEnvironment ProxyEnvironment::read(const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName})
      if (const char* v = getenv(name); v && *v) return std::string(v);
    return std::string();
  };
  const char* method = getenv("REQUEST_METHOD");
  return {any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy"),
          method && *method};
}

ProxyConfig::ProxyConfig(const ProxyEnvironment& env)
    : http_(parseProxy(env.httpProxy)), https_(parseProxy(env.httpsProxy)), cgi_(env.cgi) {
  std::string_view list = env.noProxy;
  for (size_t pos = 0; pos <= list.size();) {
    size_t comma = std::min(list.find(',', pos), list.size());
    std::string entry = lower(trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      ips_.clear();
      domains_.clear();
      return;
    }
    if (auto cidr = parseCidr(entry)) {
      ips_.push_back({cidr->first, cidr->second, ""});
      continue;
    }
    std::string host = entry, port;
    if (auto hp = netSplitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80": no host, malformed
      std::tie(host, port) = *hp;
    }
    if (auto ip = parseIp(host)) {
      ips_.push_back({*ip, 128, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchSelf = host.front() != '.';
    if (matchSelf) host = "." + host;
    domains_.push_back({host, matchSelf, port});
  }
}

bool ProxyConfig::useProxy(const std::string& hostname, const std::string& targetPort) const {
  auto hp = netSplitHostPort(joinHostPort(hostname, targetPort));
  if (!hp) return false;
  const auto& [host, port] = *hp;
  if (host == "localhost") return false;
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return false;
  if (all_) return false;
  std::string addr = lower(trim(host));
  auto portMatches = [&](const std::string& want) { return want.empty() || want == port; };
  if (ip) {
    for (const auto& e : ips_) {
      // An IPv4 address never falls in an IPv6 block, nor the other way round.
      if (isMapped(e.ip) == isMapped(*ip) && samePrefix(e.ip, *ip, e.bits) && portMatches(e.port)) return false;
    }
  }
  for (const auto& d : domains_) {
    bool named = addr.ends_with(d.suffix) || (d.matchSelf && addr == std::string_view(d.suffix).substr(1));
    if (named && portMatches(d.port)) return false;
  }
  return true;
}

base::Result<std::optional<base::Url>> ProxyConfig::proxyFor(const base::Url& target) const {
  const std::optional<base::Url>* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_;
  } else if (target.scheme == "http") {
    proxy = &http_;
    if (*proxy && cgi_)
      return base::fail("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
  }
  if (!proxy || !*proxy) return std::nullopt;
  auto [host, port] = splitHostPort(target.host);
  if (port.empty()) port = defaultPort(target.scheme);
  if (!useProxy(host, port)) return std::nullopt;
  return **proxy;
}

std::shared_ptr<const ProxyConfig> ProxyConfig::process() {
  static const auto config = std::make_shared<const ProxyConfig>(
      ProxyEnvironment::read([](const char* name) -> const char* { return std::getenv(name); }));
  return config;
}

}  // namespace grafana
