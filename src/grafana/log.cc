#include "grafana/log.h"

#include <chrono>
#include <mutex>

#include <unistd.h>

#include "base/rfc3339.h"

namespace grafana {

namespace {

std::mutex gMu;
bool gCapturing = false;
std::vector<LogRecord> gCaptured;

const char* levelText(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

std::string dumpValue(const nlohmann::json& v) {
  // Invalid UTF-8 in a value must not break the line: replace it.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace log {

std::string formatLine(const LogRecord& r) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  base::Time t{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0};
  std::string line = "{\"@level\":\"";
  line += levelText(r.level);
  line += "\",\"@message\":";
  line += dumpValue(r.message);
  line += ",\"@timestamp\":\"";
  line += base::formatRfc3339Fixed(t, 6);
  line += '"';
  for (const auto& [k, v] : r.pairs) {
    // "@" keys belong to the host's envelope.
    if (k.starts_with('@')) continue;
    line += ',';
    line += dumpValue(k);
    line += ':';
    line += dumpValue(v);
  }
  line += '}';
  return line;
}

void write(LogLevel level, std::string_view message, std::vector<std::pair<std::string, nlohmann::json>> pairs) {
  LogRecord r{level, std::string(message), std::move(pairs)};
  std::lock_guard lock(gMu);
  if (gCapturing) {
    gCaptured.push_back(std::move(r));
    return;
  }
  std::string line = formatLine(r);
  line += '\n';
  // One write per line so that lines of concurrent threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

static void emit(LogLevel level, std::string_view message, LogPairs pairs) {
  std::vector<std::pair<std::string, nlohmann::json>> v;
  v.reserve(pairs.size());
  for (const auto& [k, val] : pairs) v.emplace_back(std::string(k), val);
  write(level, message, std::move(v));
}

void debug(std::string_view m, LogPairs p) { emit(LogLevel::Debug, m, p); }
void info(std::string_view m, LogPairs p) { emit(LogLevel::Info, m, p); }
void warn(std::string_view m, LogPairs p) { emit(LogLevel::Warn, m, p); }
void error(std::string_view m, LogPairs p) { emit(LogLevel::Error, m, p); }

}  // namespace log

ScopedLogCapture::ScopedLogCapture() {
  std::lock_guard lock(gMu);
  gCapturing = true;
  gCaptured.clear();
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard lock(gMu);
  gCapturing = false;
  gCaptured.clear();
}

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(gMu);
  return gCaptured;
}

std::vector<LogRecord> ScopedLogCapture::withMessage(std::string_view message) const {
  std::lock_guard lock(gMu);
  std::vector<LogRecord> out;
  for (const auto& r : gCaptured)
    if (r.message == message) out.push_back(r);
  return out;
}

}  // namespace grafana
