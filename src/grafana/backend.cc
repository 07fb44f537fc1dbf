/*
 * Reads the host's settings and user agent leniently: a number or agent string that does not parse
 * gives 0 or an empty struct, not an error. It also supplies the text for an error source and
 * builds the response of a failed query.
 */
#include "grafana/backend.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace grafana {

namespace {

// A positive whole number of the host's config; 0 otherwise.
uint64_t positiveConfig(const PluginContext& pc, const char* key) {
  auto it = pc.grafanaConfig.find(key);
  if (it == pc.grafanaConfig.end()) return 0;
  uint64_t n = 0;
  const std::string& text = it->second;
  // from_chars stops at the first non-digit, so the end is compared too: "10MB" gives 0, not 10.
  // An empty text, a sign or an overflowing number also gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

bool alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}
}  // namespace

HostConfig hostConfigOf(const PluginContext& pluginContext) {
  HostConfig c;
  c.responseLimit = positiveConfig(pluginContext, "GF_RESPONSE_LIMIT");
  // Clamped before the cast: 5000000000 becomes 2147483647 instead of an arbitrary int.
  c.concurrentQueryCount = static_cast<int>(
      std::min<uint64_t>(positiveConfig(pluginContext, "GF_CONCURRENT_QUERY_COUNT"), std::numeric_limits<int>::max()));
  if (auto it = pluginContext.grafanaConfig.find("GF_USER_FACING_DEFAULT_ERROR");
      it != pluginContext.grafanaConfig.end())
    c.userFacingDefaultError = it->second;
  return c;
}

UserAgent UserAgent::parse(std::string_view t) {
  // "Grafana/10.4.1 (linux; amd64)"
  constexpr std::string_view prefix = "Grafana/";
  if (!t.starts_with(prefix)) return {};
  t.remove_prefix(prefix.size());
  size_t sp = t.find(" (");
  if (sp == std::string_view::npos || sp == 0 || !t.ends_with(')')) return {};
  std::string_view version = t.substr(0, sp);
  // In "10.4.1 (linux; amd64)" sp is 6 and the size 21, so 12 characters from position 8 give
  // "linux; amd64". The 3 takes off " (" and ")".
  std::string_view inner = t.substr(sp + 2, t.size() - sp - 3);
  size_t semi = inner.find("; ");
  if (semi == std::string_view::npos) return {};
  std::string_view os = inner.substr(0, semi), arch = inner.substr(semi + 2);
  if (!alnum(os) || !alnum(arch) || version.find(' ') != std::string_view::npos) return {};
  return {std::string(version), std::string(os), std::string(arch)};
}

std::string_view errorSourceText(ErrorSource source) {
  return source == ErrorSource::Downstream ? "downstream" : "plugin";
}

DataResponse failedResponse(int32_t status, std::string error, ErrorSource source) {
  DataResponse r;
  r.status = status;
  r.error = std::move(error);
  r.errorSource = source;
  return r;
}

}  // namespace grafana
