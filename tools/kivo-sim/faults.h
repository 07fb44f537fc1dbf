// Switches that make one endpoint misbehave, for tests of the client's error
// paths. A fault belongs to "METHOD PATH" ("*" matches any method or any
// path) and may combine: added latency, an error status with a body, a
// "message" member added to the JSON answer, a malformed body, a body cut
// short (complete HTTP message, truncated JSON), and a connection closed in
// the middle of the body. "after" lets that many matching requests pass
// first; "times" limits how many are hit (-1: every one).
//
// Text form (command line, and {"fault": "..."} on the control API), one
// attribute per text; texts for the same endpoint add up:
//   "POST /api/v2/internal/data=latency:250"    "GET /api/v2/runs=status:500:boom"
//   "...=message:quota exceeded"  "...=malformed"  "...=truncate[:BYTES]"
//   "...=close[:BYTES]"  "...=after:N"  "...=times:N"
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "expected.h"
#include "reply.h"

namespace kivo::sim {

struct Fault {
  std::string method;
  std::string path;
  std::int64_t latencyMs = 0;
  int status = 0;  // 0: keep the endpoint's own
  std::string body;
  std::optional<std::string> message;
  bool malformed = false;
  std::optional<std::int64_t> truncateBytes;  // -1: half of the body
  std::optional<std::int64_t> closeBytes;     // -1: half of the body
  std::int64_t after = 0;
  std::int64_t times = -1;
  std::int64_t seen = 0;  // matching requests so far
};

// Parses one fault text into `into` (which names the endpoint).
Expected<void> applyFaultText(std::string_view text, std::vector<Fault>& into);
Expected<Fault> faultFromJson(const nlohmann::json& j);
nlohmann::json faultToJson(const Fault& f);

// The body-level part of a fault, as applied to one answer.
struct BodyFault {
  std::optional<std::string> message;
  bool malformed = false;
  std::optional<std::int64_t> truncateBytes;
  std::optional<std::int64_t> closeBytes;
};

// Adds "message", mangles or truncates the reply body. Returns how many bytes
// to send before closing the connection, when the fault says so (always fewer
// than promised).
std::optional<std::size_t> applyBodyFault(const BodyFault& f, Reply& reply);

class FaultTable {
 public:
  struct Hit {
    std::int64_t latencyMs = 0;
    int status = 0;
    std::string body;
    BodyFault bodyFault;
  };

  void set(Fault f);  // replaces the endpoint's fault
  Expected<void> addText(std::string_view text);
  void clear();
  void clear(std::string_view method, std::string_view path);
  std::vector<Fault> list() const;

  // Counts the request and returns what to do to it, if anything.
  std::optional<Hit> match(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace kivo::sim
