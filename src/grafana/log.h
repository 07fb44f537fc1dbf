// The structured logger: hclog JSON lines on stderr, which the host parses.
//
// One line per record: "@level", "@message", "@timestamp" (six fractional
// digits, as the host requires) and then the key/value pairs in call order.
// Tests can capture records instead of writing them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace grafana {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogRecord {
  LogLevel level;
  std::string message;
  std::vector<std::pair<std::string, nlohmann::json>> pairs;
};

using LogPairs = std::initializer_list<std::pair<std::string_view, nlohmann::json>>;

namespace log {
void debug(std::string_view message, LogPairs pairs = {});
void info(std::string_view message, LogPairs pairs = {});
void warn(std::string_view message, LogPairs pairs = {});
void error(std::string_view message, LogPairs pairs = {});
void write(LogLevel level, std::string_view message, std::vector<std::pair<std::string, nlohmann::json>> pairs);

// The JSON line of a record, without the newline.
std::string formatLine(const LogRecord& record);
}  // namespace log

// While alive, records go to `sink` instead of stderr (for tests). Not nested.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  std::vector<LogRecord> records() const;
  // Records with this message, in order.
  std::vector<LogRecord> withMessage(std::string_view message) const;
};

}  // namespace grafana
