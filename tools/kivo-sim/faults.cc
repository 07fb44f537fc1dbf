/*
 * Holds the faults to inject into answers: reads them from text or JSON, picks those that apply to
 * a request, and damages reply bodies. The table has one entry for each method and path pair;
 * fault text amends an entry, while set() replaces it whole. match() merges the active entries
 * into one Hit, whose body part is in the form applyBodyFault() takes. Each FaultTable method
 * holds the mutex throughout and hands out copies.
 */
#include "faults.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_out.h"

namespace kivo::sim {
namespace {

using nlohmann::json;

Expected<std::int64_t> number(std::string_view s, std::string_view what) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit, so comparing end refuses "10ms"; a
  // number too large for 64 bits shows up in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) {
    return fail(fmt::format("fault: {} needs a non-negative integer, got '{}'", what, s));
  }
  return n;
}

// Finds or adds the entry by exact text: "*" is an ordinary name here, so "* /x" and "GET /x" are
// separate entries. The reference holds only until the vector next changes.
Fault& slot(std::vector<Fault>& faults, std::string_view method, std::string_view path) {
  for (Fault& f : faults) {
    if (f.method == method && f.path == path) return f;
  }
  Fault f;
  f.method = method;
  f.path = path;
  faults.push_back(std::move(f));
  return faults.back();
}

// A star stands for the whole method or path; there is no prefix matching.
bool matches(const Fault& f, std::string_view method, std::string_view path) {
  return (f.method == "*" || f.method == method) && (f.path == "*" || f.path == path);
}

}  // namespace

// Sets one property per call, so several texts for the same method and path build up one fault.
// "GET /x=status:503:busy" splits into method GET, path /x, kind status and argument "503:busy",
// which gives status 503 with body "busy".
Expected<void> applyFaultText(std::string_view text, std::vector<Fault>& into) {
  const std::size_t space = text.find(' ');
  // The first '=' after the space ends the path, so the argument may contain more of them.
  const std::size_t eq = text.find('=', space == std::string_view::npos ? 0 : space);
  if (space == std::string_view::npos || eq == std::string_view::npos || space == 0 || eq == space + 1) {
    return fail(fmt::format("fault: expected 'METHOD PATH=KIND[:ARG]', got '{}'", text));
  }
  const std::string_view method = text.substr(0, space);
  const std::string_view path = text.substr(space + 1, eq - space - 1);
  const std::string_view effect = text.substr(eq + 1);
  const std::size_t colon = effect.find(':');
  const std::string_view kind = effect.substr(0, colon);
  const bool hasArg = colon != std::string_view::npos;
  const std::string_view arg = hasArg ? effect.substr(colon + 1) : std::string_view();

  // Works on a copy so that a refused text leaves the table untouched, without the entry slot()
  // may have added.
  std::vector<Fault> copy = into;
  Fault& f = slot(copy, method, path);
  if (kind == "latency") {
    auto n = number(arg, "latency");
    if (!n) return fail(n.error());
    f.latencyMs = *n;
  } else if (kind == "status") {
    const std::size_t c = arg.find(':');
    auto n = number(arg.substr(0, c), "status");
    if (!n) return fail(n.error());
    if (*n < 100 || *n > 599) return fail(fmt::format("fault: status {} is not an HTTP status", *n));
    f.status = static_cast<int>(*n);
    // Only the first colon splits, so the body may contain colons. Leaving the body out clears one
    // set earlier.
    f.body = c == std::string_view::npos ? std::string() : std::string(arg.substr(c + 1));
  } else if (kind == "message") {
    if (arg.empty()) return fail("fault: message needs a text");
    f.message = std::string(arg);
  } else if (kind == "malformed") {
    f.malformed = true;
  } else if (kind == "truncate" || kind == "close") {
    // -1 means half of the body, worked out in applyBodyFault(). number() refuses negatives, so
    // the text form gets it only by leaving out the argument.
    std::int64_t bytes = -1;
    if (hasArg) {
      auto n = number(arg, kind);
      if (!n) return fail(n.error());
      bytes = *n;
    }
    (kind == "truncate" ? f.truncateBytes : f.closeBytes) = bytes;
  } else if (kind == "after" || kind == "times") {
    auto n = number(arg, kind);
    if (!n) return fail(n.error());
    (kind == "after" ? f.after : f.times) = *n;
  } else {
    return fail(
        fmt::format("fault: unknown kind '{}' (latency, status, message, malformed, truncate, close, "
                    "after, times)",
                    kind));
  }
  into = std::move(copy);
  return {};
}

// A method or path left out matches everything. "seen", which faultToJson() writes, is not read
// back.
Expected<Fault> faultFromJson(const json& j) {
  if (!j.is_object()) return fail("fault: expected a JSON object");
  Fault f;
  try {
    f.method = j.value("method", "*");
    f.path = j.value("path", "*");
    f.latencyMs = j.value("latencyMs", std::int64_t{0});
    f.status = j.value("status", 0);
    f.body = j.value("body", "");
    if (j.contains("message")) f.message = j.at("message").get<std::string>();
    f.malformed = j.value("malformed", false);
    for (const char* key : {"truncate", "close"}) {
      if (!j.contains(key)) continue;
      const json& v = j.at(key);
      std::optional<std::int64_t> bytes;
      // true asks for a cut at half the body, false is the same as leaving the member out, and a
      // number gives the bytes.
      if (v.is_boolean()) {
        if (v.get<bool>()) bytes = -1;
      } else {
        bytes = v.get<std::int64_t>();
      }
      (std::string_view(key) == "truncate" ? f.truncateBytes : f.closeBytes) = bytes;
    }
    f.after = j.value("after", std::int64_t{0});
    // A negative count means no limit; see match().
    f.times = j.value("times", std::int64_t{-1});
  } catch (const std::exception& e) {
    return fail(fmt::format("fault: {}", e.what()));
  }
  // Zero passes because it means that the status is left alone.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return fail("fault: status is not an HTTP status");
  if (f.latencyMs < 0 || f.after < 0) return fail("fault: latencyMs and after must not be negative");
  return f;
}

json faultToJson(const Fault& f) {
  json j = {{"method", f.method}, {"path", f.path},   {"latencyMs", f.latencyMs},
            {"status", f.status}, {"body", f.body},   {"malformed", f.malformed},
            {"after", f.after},   {"times", f.times}, {"seen", f.seen}};
  // Optional effects are written only when set, because faultFromJson() goes by their presence.
  if (f.message) j["message"] = *f.message;
  if (f.truncateBytes) j["truncate"] = *f.truncateBytes;
  if (f.closeBytes) j["close"] = *f.closeBytes;
  return j;
}

// The steps build on each other: message, malformed, truncate, then close, each seeing the body
// the former left. The result is the number of bytes to send before closing, or nullopt without a
// close fault.
std::optional<std::size_t> applyBodyFault(const BodyFault& f, Reply& reply) {
  std::string& body = reply.body;
  if (f.message && !body.empty() && body.front() == '{') {
    std::string member = "\"message\":";
    appendJsonString(member, *f.message);
    // A body longer than "{}" has members, so a comma must follow the new one: {"a":1} becomes
    // {"message":"x","a":1}.
    if (body.size() > 2) member += ',';
    body.insert(1, member);
  }
  if (f.malformed) {
    // Dropping the first key's opening quote breaks any JSON object.
    if (body.size() > 1 && body[0] == '{' && body[1] == '"') {
      body.erase(1, 1);
    } else {
      body.insert(0, "<");
    }
  }
  // Reads the size when called, so with both cuts at half, a 100-byte body is truncated to 50
  // bytes and closed after 25.
  auto cut = [&](std::int64_t bytes) {
    return bytes < 0 ? body.size() / 2 : std::min(body.size(), static_cast<std::size_t>(bytes));
  };
  if (f.truncateBytes) body.resize(cut(*f.truncateBytes));
  // At least one promised byte must stay unsent, or nothing would break.
  if (f.closeBytes) return body.empty() ? 0 : std::min(cut(*f.closeBytes), body.size() - 1);
  return std::nullopt;
}

// Replaces the whole entry, its seen count included.
void FaultTable::set(Fault f) {
  std::lock_guard lock(mu_);
  Fault& s = slot(faults_, f.method, f.path);
  s = std::move(f);
}

Expected<void> FaultTable::addText(std::string_view text) {
  // Held across the copy and the write-back in applyFaultText(), or a change made in between would
  // be lost.
  std::lock_guard lock(mu_);
  return applyFaultText(text, faults_);
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Compares exactly, so "*" removes only an entry written with a star.
void FaultTable::clear(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  std::erase_if(faults_, [&](const Fault& f) { return f.method == method && f.path == path; });
}

std::vector<Fault> FaultTable::list() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<FaultTable::Hit> FaultTable::match(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  std::optional<Hit> hit;
  for (Fault& f : faults_) {
    if (!matches(f, method, path)) continue;
    // Counts each matching request, even those the fault lets pass. With after = 2 and times = 3,
    // the first two pass, the next three are hit and later ones pass again.
    const std::int64_t n = f.seen++;
    if (n < f.after || (f.times >= 0 && n >= f.after + f.times)) continue;
    if (!hit) hit.emplace();
    // Latencies add up, while for the other values a later entry in the table overrides an earlier
    // one. The body goes with the status, so an entry without a status does not change it.
    hit->latencyMs += f.latencyMs;
    if (f.status) {
      hit->status = f.status;
      hit->body = f.body;
    }
    BodyFault& b = hit->bodyFault;
    if (f.message) b.message = f.message;
    b.malformed = b.malformed || f.malformed;
    if (f.truncateBytes) b.truncateBytes = f.truncateBytes;
    if (f.closeBytes) b.closeBytes = f.closeBytes;
  }
  return hit;
}

}  // namespace kivo::sim
