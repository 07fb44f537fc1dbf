#include "grafana/proxy_env.h"

#include <map>

#include <gtest/gtest.h>

namespace grafana {
namespace {

// "" for a direct connection, "error: ..." for a refusal, else the proxy URL.
std::string decide(const ProxyEnvironment& env, const std::string& url) {
  auto target = base::Url::parse(url);
  if (!target) return "bad test URL";
  auto proxy = ProxyConfig(env).proxyFor(*target);
  if (!proxy) return "error: " + proxy.error().text();
  return *proxy ? (*proxy)->toString() : "";
}

// Go's own cases for the choice of proxy and the reading of its value.
TEST(ProxyConfig, ProxyForTheSchemeAsGoChoosesIt) {
  struct Case {
    ProxyEnvironment env;
    std::string url, want;
  } cases[] = {
      {{.httpProxy = "127.0.0.1:8080"}, "http://example.com/", "http://127.0.0.1:8080"},
      {{.httpProxy = "cache.corp.example.com:1234"}, "http://example.com/", "http://cache.corp.example.com:1234"},
      {{.httpProxy = "cache.corp.example.com"}, "http://example.com/", "http://cache.corp.example.com"},
      // A single label reads as a scheme to the URL parser.
      {{.httpProxy = "localhost"}, "http://example.com/", "http://localhost"},
      {{.httpProxy = "https://cache.corp.example.com"}, "http://example.com/", "https://cache.corp.example.com"},
      {{.httpProxy = "socks5://127.0.0.1"}, "http://example.com/", "socks5://127.0.0.1"},
      {{.httpProxy = "socks5h://127.0.0.1"}, "http://example.com/", "socks5h://127.0.0.1"},
      {{.httpProxy = "http://user:p%40ss@proxy:3128"}, "http://example.com/", "http://user:p%40ss@proxy:3128"},
      {{.httpProxy = "http.proxy.tld", .httpsProxy = "secure.proxy.tld"},
       "http://insecure.tld/",
       "http://http.proxy.tld"},
      {{.httpProxy = "http.proxy.tld", .httpsProxy = "secure.proxy.tld"},
       "https://secure.tld/",
       "http://secure.proxy.tld"},
      {{.httpProxy = "http.proxy.tld", .httpsProxy = "https://secure.proxy.tld"},
       "https://secure.tld/",
       "https://secure.proxy.tld"},
      // Each scheme only its own variable, and others none.
      {{.httpProxy = "http.proxy.tld"}, "https://secure.tld/", ""},
      {{.httpsProxy = "secure.proxy.tld"}, "http://insecure.tld/", ""},
      {{.httpProxy = "http.proxy.tld", .httpsProxy = "https://secure.proxy.tld"}, "ftp://insecure.tld/", ""},
      // A value that parses in no way is ignored.
      {{.httpsProxy = "%zz"}, "https://secure.tld/", ""},
      // HTTP_PROXY may be set by a CGI client's "Proxy:" header; HTTPS_PROXY still counts.
      {{.httpProxy = "http://10.1.2.3:8080", .cgi = true},
       "http://example.com/",
       "error: refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"},
      {{.httpsProxy = "https://secure.tld/", .cgi = true}, "https://secure.tld/", "https://secure.tld/"},
      {{.httpProxy = "http.proxy.tld", .noProxy = "example.com"}, "http://example.com/", ""},
      {{.httpProxy = "http.proxy.tld", .noProxy = ".example.com"}, "http://example.com/", "http://http.proxy.tld"},
      {{.httpProxy = "http.proxy.tld", .noProxy = "ample.com"}, "http://example.com/", "http://http.proxy.tld"},
      {{.httpProxy = "http.proxy.tld", .noProxy = "example.com"}, "http://foo.example.com/", ""},
      {{.httpProxy = "http.proxy.tld", .noProxy = ".foo.com"}, "http://example.com/", "http://http.proxy.tld"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(c.env, c.url), c.want) << "HTTP_PROXY=" << c.env.httpProxy << " HTTPS_PROXY=" << c.env.httpsProxy
                                            << " NO_PROXY=" << c.env.noProxy << " " << c.url;
}

// Go's NO_PROXY table, then the edges of its rules: ports, case, loopback, "*".
TEST(ProxyConfig, NoProxyEntriesMatchAsInGo) {
  const ProxyEnvironment goTable{
      .httpProxy = "http://proxy.example.com",
      .noProxy =
          "foobar.com, .barbaz.net, *.wildcard.io, 192.168.1.1, 192.168.1.2:81, 192.168.1.3:80, "
          "10.0.0.0/30, 2001:db8::52:0:1, [2001:db8::52:0:2]:443, [2001:db8::52:0:3]:80, "
          "2002:db8:a::45/64"};
  struct Case {
    std::string noProxy, host;
    bool proxied;
  } cases[] = {
      {goTable.noProxy, "localhost", false},
      {goTable.noProxy, "127.0.0.1", false},
      {goTable.noProxy, "127.0.0.2", false},
      {goTable.noProxy, "[::1]", false},
      {goTable.noProxy, "[::2]", true},
      {goTable.noProxy, "192.168.1.1", false},
      {goTable.noProxy, "192.168.1.2", true},  // the entry's port is not 80
      {goTable.noProxy, "192.168.1.3", false},
      {goTable.noProxy, "192.168.1.4", true},
      {goTable.noProxy, "10.0.0.2", false},
      {goTable.noProxy, "[2001:db8::52:0:1]", false},
      {goTable.noProxy, "[2001:db8::52:0:2]", true},
      {goTable.noProxy, "[2001:db8::52:0:3]", false},
      {goTable.noProxy, "[2002:db8:a::123]", false},
      {goTable.noProxy, "[fe80::424b:c8be:1643:a1b6]", true},
      {goTable.noProxy, "barbaz.net", true},  // ".barbaz.net" is only its subdomains
      {goTable.noProxy, "www.barbaz.net", false},
      {goTable.noProxy, "foobar.com", false},
      {goTable.noProxy, "www.foobar.com", false},
      {goTable.noProxy, "foofoobar.com", true},  // a suffix only on a dot
      {goTable.noProxy, "baz.com", true},
      {goTable.noProxy, "localhost.net", true},
      {goTable.noProxy, "local.localhost", true},
      {goTable.noProxy, "barbarbaz.net", true},
      {goTable.noProxy, "wildcard.io", true},
      {goTable.noProxy, "nested.wildcard.io", false},
      {goTable.noProxy, "awildcard.io", true},
      // Ports: the URL's own, else its scheme's.
      {"example.com:8080", "example.com:8080", false},
      {"example.com:8080", "example.com", true},
      {"example.com:80", "example.com", false},
      {".example.com:8080", "a.example.com:8080", false},
      // Entries compare in lower case; hosts too.
      {" Example.COM ", "WWW.example.com", false},
      // "*" alone means everything; inside a name it is no pattern.
      {"*", "example.com", false},
      {"*", "[2001:db8::1]", false},
      {"a.*.com", "a.b.com", true},
      // IPv4 blocks hold IPv4 addresses, written either way, and no IPv6 one.
      {"10.0.0.0/8", "[::ffff:10.1.2.3]", false},
      {"10.0.0.0/8", "[::a01:203]", true},
      {"::/0", "10.1.2.3", true},
      {"192.0.2.0/24", "192.0.3.1", true},
      // Loopback in any spelling is never proxied, unlike a name that ends in it.
      {"", "[::ffff:127.0.0.1]", false},
      {"", "127.255.255.254", false},
      {"", "localhost.", true},
      {"", "example.com", true},
      // Malformed entries are skipped, the rest still apply.
      {":1, [::1, 10.0.0.0/33, ,example.com", "example.com", false},
      {":1, [::1, 10.0.0.0/33", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env{.httpProxy = goTable.httpProxy, .noProxy = c.noProxy};
    EXPECT_EQ(decide(env, "http://" + c.host + "/"), c.proxied ? "http://proxy.example.com" : "")
        << "NO_PROXY=" << c.noProxy << " host " << c.host;
  }
}

TEST(ProxyEnvironment, UpperCaseFirstAndEmptyIsUnset) {
  struct Case {
    std::map<std::string, std::string> vars;
    ProxyEnvironment want;
  } cases[] = {
      {{{"HTTPS_PROXY", "upper"}, {"https_proxy", "lower"}}, {.httpsProxy = "upper"}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "lower"}}, {.httpsProxy = "lower"}},
      {{{"http_proxy", "h"}, {"no_proxy", "n"}}, {.httpProxy = "h", .noProxy = "n"}},
      {{{"NO_PROXY", "N"}, {"no_proxy", "n"}, {"REQUEST_METHOD", "GET"}}, {.noProxy = "N", .cgi = true}},
      {{{"REQUEST_METHOD", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto env = ProxyEnvironment::read([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.httpProxy, c.want.httpProxy);
    EXPECT_EQ(env.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(env.noProxy, c.want.noProxy);
    EXPECT_EQ(env.cgi, c.want.cgi);
  }
}

}  // namespace
}  // namespace grafana
