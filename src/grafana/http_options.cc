// Derivation of HTTP client options from datasource settings, with the
// defaults and key names of Grafana's SDK so that the standard HTTP settings
// editor configures this plugin as it does any other.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "grafana/http_client.h"

namespace grafana {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// A JSON number as a whole int64: fraction truncated, saturated at the ends
// of the range (casting a double outside it is undefined).
int64_t wholeNumber(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Seconds as the SDK reads them: fraction truncated; a present key that is
// not a number means "none" (0), and so does a negative duration or one too
// long for Go's Duration, which counts nanoseconds in an int64.
milliseconds seconds(const json& j, const char* key, int64_t dflt) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  auto it = j.find(key);
  if (it == j.end()) return milliseconds(dflt * 1000);
  if (!it->is_number()) return milliseconds(0);
  int64_t secs = wholeNumber(it->get<double>());
  return secs < 0 || secs > kMaxSeconds ? milliseconds(0) : milliseconds(secs * 1000);
}

int64_t count(const json& j, const char* key, int64_t dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return dflt;
  return wholeNumber(it->get<double>());
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::string* secure(const DataSourceInstanceSettings& s, const std::string& key) {
  auto it = s.decryptedSecureJsonData.find(key);
  return it == s.decryptedSecureJsonData.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<HttpClientOptions> httpClientOptions(const DataSourceInstanceSettings& s,
                                                  const std::map<std::string, std::string>& grafanaConfig) {
  // Settings that are not a JSON object leave the defaults: the datasource
  // reports them on every request instead of failing to exist. Invalid UTF-8
  // inside strings reads as U+FFFD, as Go's decoder reads it.
  json j = json::parse(base::toValidUtf8(s.jsonData), nullptr, false);
  if (!j.is_object()) j = json::object();

  HttpClientOptions o;
  o.timeout = seconds(j, "timeout", 30);
  o.dialTimeout = seconds(j, "dialTimeout", 10);
  o.keepAlive = seconds(j, "httpKeepAlive", 30);
  o.tlsHandshakeTimeout = seconds(j, "httpTLSHandshakeTimeout", 10);
  o.idleConnTimeout = seconds(j, "httpIdleConnTimeout", 90);
  o.maxConnsPerHost = count(j, "httpMaxConnsPerHost", 0);
  // httpMaxIdleConnsPerHost is not read: the client keeps a fixed few idle
  // connections (HttpClient::Impl::kMaxIdle).

  bool tlsAuth = flag(j, "tlsAuth"), tlsAuthWithCACert = flag(j, "tlsAuthWithCACert");
  o.tlsSkipVerify = flag(j, "tlsSkipVerify");
  if (tlsAuth || tlsAuthWithCACert) {
    o.serverName = text(j, "serverName");
    if (auto ca = secure(s, "tlsCACert")) o.caCertPem = *ca;
    auto cert = secure(s, "tlsClientCert"), key = secure(s, "tlsClientKey");
    if (cert && key) o.clientCertPem = *cert, o.clientKeyPem = *key;
  }
  if (auto it = grafanaConfig.find("GF_INSTANCE_FEATURE_TOGGLES_ENABLE"); it != grafanaConfig.end()) {
    std::string_view toggles = it->second;
    for (size_t pos = 0; pos <= toggles.size();) {
      size_t comma = toggles.find(',', pos);
      if (comma == std::string_view::npos) comma = toggles.size();
      if (toggles.substr(pos, comma - pos) == "pluginsForceTls13") o.forceTls13 = true;
      pos = comma + 1;
    }
  }

  if (s.basicAuthEnabled) {
    auto pw = secure(s, "basicAuthPassword");
    o.basicAuth = std::pair{s.basicAuthUser, pw ? *pw : std::string()};
  } else if (!s.user.empty()) {
    auto pw = secure(s, "password");
    o.basicAuth = std::pair{s.user, pw ? *pw : std::string()};
  }

  for (int n = 1;; ++n) {
    auto it = j.find(fmt::format("httpHeaderName{}", n));
    if (it == j.end()) break;
    auto value = secure(s, fmt::format("httpHeaderValue{}", n));
    if (it->is_string() && value) o.headers.emplace_back(it->get<std::string>(), *value);
  }
  return o;
}

}  // namespace grafana
