/*
 * Takes the host's user agent text apart, gives an error source its wire name, and builds a
 * response that holds only a failure. Parsing is all or nothing: one part out of form yields a
 * UserAgent with every field empty.
 */
#include "grafana/backend.h"

namespace grafana {

namespace {
bool alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}
}  // namespace

UserAgent UserAgent::parse(std::string_view t) {
  // "Grafana/10.4.1 (linux; amd64)"
  constexpr std::string_view prefix = "Grafana/";
  if (!t.starts_with(prefix)) return {};
  t.remove_prefix(prefix.size());
  size_t sp = t.find(" (");
  if (sp == std::string_view::npos || sp == 0 || !t.ends_with(')')) return {};
  std::string_view version = t.substr(0, sp);
  // Leaves out " (" in front and ")" behind: in "10.4.1 (linux; amd64)" sp is 6 and the size 21,
  // so 12 characters from index 8 give "linux; amd64".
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
