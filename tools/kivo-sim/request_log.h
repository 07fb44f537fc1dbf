// The requests the simulated service received, oldest first, so that tests can
// assert what the plugin sent: method, path, raw query, decoded parameters,
// headers and body. The "Authorization" header is never kept; only whether
// it carried the right key. Bounded: the oldest entries give way.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "reply.h"

namespace kivo::sim {

struct LoggedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  Params params;
  std::vector<std::pair<std::string, std::string>> headers;
  bool authorized = false;
  std::string body;
  // Filled in once answered: the body bytes sent (before any compression),
  // and for the data endpoint the points the page held.
  std::size_t responseBytes = 0;
  std::optional<std::int64_t> points;
};

class RequestLog {
 public:
  explicit RequestLog(std::size_t limit = 10000) : limit_(limit) {}

  // Returns the entry's sequence number.
  std::uint64_t add(LoggedRequest r);
  void answered(std::uint64_t seq, std::size_t responseBytes, std::optional<std::int64_t> points);
  void clear();
  // Entries whose path equals `path` (all when empty), as {"requests":[...]}.
  std::string toJson(std::string_view path) const;
  std::vector<LoggedRequest> entries() const;

 private:
  std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<LoggedRequest> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace kivo::sim
