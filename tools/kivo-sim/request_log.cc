#include "request_log.h"

#include <nlohmann/json.hpp>

namespace kivo::sim {

void RequestLog::add(LoggedRequest r) {
  if (limit_ == 0) return;
  std::lock_guard lock(mu_);
  r.seq = next_++;
  entries_.push_back(std::move(r));
  while (entries_.size() > limit_) entries_.pop_front();
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::string RequestLog::toJson(std::string_view path) const {
  using nlohmann::json;
  json list = json::array();
  for (const LoggedRequest& r : entries()) {
    if (!path.empty() && r.path != path) continue;
    json params = json::object();
    for (const auto& [k, v] : r.params) params[k].push_back(v);
    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    list.push_back({{"seq", r.seq},
                    {"method", r.method},
                    {"path", r.path},
                    {"query", r.query},
                    {"params", params},
                    {"headers", headers},
                    {"authorized", r.authorized},
                    {"body", r.body}});
  }
  // Bodies are whatever the client sent; don't let invalid UTF-8 fail the dump.
  return json{{"requests", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kivo::sim
