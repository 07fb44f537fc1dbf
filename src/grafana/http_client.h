// The HTTP client of a datasource, built from its HTTP settings the way
// Grafana's SDK derives them (time-outs, TLS, custom headers, basic auth,
// proxy from the environment, redirects), on libcurl.
//
// Trust and proxies follow Go's rules, not libcurl's: the server is verified
// against the host's roots as Go finds them (system_roots.h) unless the
// settings bring a CA, which replaces them; an https request with neither
// fails ("no trusted CA certificates found on this host: ...") rather than go
// unverified. Each request's proxy is chosen as Go chooses it (proxy_env.h);
// a proxied request always goes through a CONNECT tunnel, so the proxy sees
// neither the request's headers nor its credentials.
//
// One client per datasource instance; safe for concurrent use. Connections
// are reused through a shared connection cache. Every transfer runs on the
// multi interface and wakes up when its Context is cancelled, so even a
// stalled transfer stops within milliseconds. A response body is read into
// memory only up to a bound, and not at all when the caller ignores it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/proxy_env.h"
#include "grafana/system_roots.h"

namespace grafana {

// Durations of 0 mean "none" (no limit, no keep-alive probes).
struct HttpClientOptions {
  std::chrono::milliseconds timeout{30'000};  // whole exchange
  std::chrono::milliseconds dialTimeout{10'000};
  std::chrono::milliseconds keepAlive{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};  // a new https connection's handshake
  std::chrono::milliseconds idleConnTimeout{90'000};
  // Transfers (each on a connection of its own) under way at once per
  // scheme and host; more wait for one to end. 0 or less: unlimited.
  int64_t maxConnsPerHost = 0;

  bool tlsSkipVerify = false;
  std::string serverName;  // the name an https server's certificate is checked for, and the SNI; the Host header keeps
                           // the URL's
  std::string caCertPem;   // replaces the system roots when set
  std::string clientCertPem, clientKeyPem;
  bool forceTls13 = false;

  std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
  // Custom headers in settings order; each replaces earlier values of its name.
  std::vector<std::pair<std::string, std::string>> headers;
  int maxRedirects = 10;

  // Where trust and proxies come from; null: the process's own.
  std::shared_ptr<const TrustedRoots> systemRoots;
  std::shared_ptr<const ProxyConfig> proxy;

  // The largest response body read, counted after decoding, so that a small
  // compressed body cannot inflate without end. Data pages run to hundreds of
  // MB of JSON; 1 GiB leaves them room several times over while one response
  // still cannot take the host's memory.
  size_t maxBodyBytes = size_t{1} << 30;
};

// Derives the options from the datasource settings (jsonData keys "timeout",
// "dialTimeout", "tlsSkipVerify", "httpHeaderNameN", ...; secure keys
// "tlsCACert", "httpHeaderValueN", "basicAuthPassword", ...). Time-outs are
// whole seconds; a negative one, or one too long for Go's Duration (about 292
// years), means none. Invalid UTF-8 in jsonData strings reads as U+FFFD.
base::Result<HttpClientOptions> httpClientOptions(const DataSourceInstanceSettings& settings,
                                                  const std::map<std::string, std::string>& grafanaConfig = {});

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header names as written; a later entry of the same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body at all
  // The caller needs only the status and headers: the transfer stops once
  // they have arrived, and the response's body stays empty.
  bool discardBody = false;
  // Bytes the caller will append to the body (a parser's padding): the
  // body's buffer has room for them, so appending moves nothing.
  size_t bodySlack = 0;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "401 Unauthorized": code and the reason phrase the server sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the status and headers arrived but reading the body failed;
  // `body` then holds what was read.
  std::optional<base::Error> bodyError;
};

class HttpClient {
 public:
  static base::Result<std::shared_ptr<HttpClient>> create(const HttpClientOptions& options);
  ~HttpClient();

  // Sends the request and reads the whole body. Errors: transport failures,
  // time-outs, a request or response header too large, and the context's own
  // error (kind kept) when it is cancelled or its deadline passes before the
  // response's headers arrive; a failure after them, a body over
  // maxBodyBytes among them, is the response's bodyError. Texts name the URL
  // without its password and never show a header's value.
  base::Result<HttpResponse> send(const base::Context& ctx, const HttpRequest& request) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace grafana
