/*
 * Builds error bodies and decodes query strings into parameters. parseQuery splits the raw text at
 * "&" and "=" first and only then decodes each part, so an escaped "%26" in a value doesn't split
 * it. One malformed escape fails the whole query.
 */
#include "reply.h"

#include <fmt/format.h>

#include "json_out.h"

namespace kivo::sim {
namespace {

int grpcCode(int status) {
  switch (status) {
    case 400: return 3;                      // INVALID_ARGUMENT
    case 401: return 16;                     // UNAUTHENTICATED
    case 403: return 7;                      // PERMISSION_DENIED
    case 404: return 5;                      // NOT_FOUND
    case 405: return 12;                     // UNIMPLEMENTED
    case 429: return 8;                      // RESOURCE_EXHAUSTED
    case 503: return 14;                     // UNAVAILABLE
    case 504: return 4;                      // DEADLINE_EXCEEDED
    default: return status >= 500 ? 13 : 2;  // INTERNAL : UNKNOWN
  }
}

}  // namespace

Reply errorReply(int status, std::string_view message) {
  Reply r{status, fmt::format("{{\"code\":{},\"message\":", grpcCode(status))};
  appendJsonString(r.body, message);
  r.body += '}';
  return r;
}

namespace {

Expected<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
      };
      // Both digits must lie within the string: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      const int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1, lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Expected<Params> parseQuery(std::string_view raw) {
  Params params;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so the loop would read the same text
    // forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    if (!key) return fail(key.error());
    // A key without "=" gets an empty value. Only the first "=" splits, so "a=b=c" gives "b=c".
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return fail(value.error());
    params.emplace(std::move(*key), std::move(*value));
  }
  return params;
}

// The view points into `params` and is valid only as long as that entry exists. A missing
// parameter and an empty one look the same.
std::string_view param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace kivo::sim
