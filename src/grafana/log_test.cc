#include "grafana/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace grafana {

TEST(Log, LineIsHclogJsonWithPairsInCallOrder) {
  std::string line = log::formatLine({LogLevel::Warn, "lookup \"x\"", {{"duration", 12}, {"asset", "a\nb"}}});
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["@level"], "warn");
  EXPECT_EQ(j["@message"], "lookup \"x\"");
  EXPECT_TRUE(
      std::regex_match(j["@timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(j["asset"], "a\nb");
  EXPECT_LT(line.find("\"duration\""), line.find("\"asset\""));
  // Invalid UTF-8 never breaks the line.
  EXPECT_NO_THROW(nlohmann::json::parse(log::formatLine({LogLevel::Debug, "bad \xff", {}})));
}

TEST(Log, CaptureKeepsRecords) {
  ScopedLogCapture cap;
  log::debug("initiating new cache load", {{"key", "[a] b"}});
  auto recs = cap.withMessage("initiating new cache load");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pairs[0].first, "key");
  EXPECT_EQ(recs[0].pairs[0].second, "[a] b");
}

}  // namespace grafana
