/*
 * Keeps the latest requests in memory, dropping the oldest beyond the limit. add() stores a
 * request and returns its sequence number, which answered() later uses to fill in the size of the
 * reply. One mutex guards the entries and the counter.
 */
#include "request_log.h"

#include <nlohmann/json.hpp>

namespace kivo::sim {

std::uint64_t RequestLog::add(LoggedRequest r) {
  if (limit_ == 0) return 0;
  std::lock_guard lock(mu_);
  r.seq = next_++;
  entries_.push_back(std::move(r));
  while (entries_.size() > limit_) entries_.pop_front();
  return next_ - 1;
}

void RequestLog::answered(std::uint64_t seq, std::size_t responseBytes, std::optional<std::int64_t> points) {
  std::lock_guard lock(mu_);
  // Recent entries sit at the back; seq ascends, so the search stops early.
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq >= seq; ++it) {
    if (it->seq != seq) continue;
    it->responseBytes = responseBytes;
    it->points = points;
    return;
  }
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  // The counter runs on, so a late answered() for a cleared request cannot hit a newer one.
  entries_.clear();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::string RequestLog::toJson(std::string_view path) const {
  using nlohmann::json;
  json list = json::array();
  // Works on a copy, so the lock isn't held while the JSON is built.
  for (const LoggedRequest& r : entries()) {
    if (!path.empty() && r.path != path) continue;
    json params = json::object();
    // push_back turns a new key's null into an array, so repeated parameters keep all their
    // values.
    for (const auto& [k, v] : r.params) params[k].push_back(v);
    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    json entry = {{"seq", r.seq},
                  {"method", r.method},
                  {"path", r.path},
                  {"query", r.query},
                  {"params", params},
                  {"headers", headers},
                  {"authorized", r.authorized},
                  {"body", r.body},
                  {"responseBytes", r.responseBytes}};
    if (r.points) entry["points"] = *r.points;
    list.push_back(std::move(entry));
  }
  // Bodies are whatever the client sent; don't let invalid UTF-8 fail the dump.
  return json{{"requests", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kivo::sim
