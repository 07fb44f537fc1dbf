/*
 * Runs toTimeSeriesMulti over small hand-built wide frames of three instants and checks the split
 * frames, the carried notices and the two endings that give no frame. wideFrame supplies the time
 * column, field builds a value column from optionals, and times and values read back the two
 * columns of a result.
 */
#include "kivo/frames/alert_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo {
namespace {

using ::testing::ElementsAre;

// A wide frame over instants 10, 20, 30 whose value fields are added by
// the test; a null cell is an instant the series has no point at.
grafana::Frame wideFrame() {
  grafana::Frame f;
  f.name = "response";
  grafana::Field time("time", grafana::FieldType::Time);
  for (int64_t t : {10, 20, 30}) time.append(t);
  f.fields.push_back(std::move(time));
  // Set here so that a test can push notices through wide.meta directly.
  f.meta.emplace();
  f.meta->type = "timeseries-wide";
  f.meta->typeVersion = {0, 1};
  return f;
}

// An empty optional becomes a null cell. T has to match what the field type stores, for instance
// uint32_t for UInt32.
template <class T>
grafana::Field field(std::string name, grafana::FieldType type, std::vector<std::optional<T>> cells,
                     grafana::Labels labels = {}) {
  grafana::Field f(std::move(name), type, true, std::move(labels));
  for (const auto& c : cells) c ? f.append(*c) : f.appendNull();
  return f;
}

// Reads without a null check, which holds for split frames because their null rows were skipped.
std::vector<int64_t> times(const grafana::Frame& f) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < f.fields[0].size(); ++i) out.push_back(f.fields[0].get<int64_t>(i));
  return out;
}
std::vector<double> values(const grafana::Frame& f) {
  std::vector<double> out;
  for (size_t i = 0; i < f.fields[1].size(); ++i) out.push_back(f.fields[1].get<double>(i));
  return out;
}

// Each numeric series its own frame over its own instants, as numbers; text
// left out and named; the wide frame's notices kept.
TEST(AlertFrames, OneNumericFramePerSeries) {
  grafana::Frame wide = wideFrame();
  wide.fields.push_back(field<double>("temp", grafana::FieldType::Float64, {1.5, std::nullopt, 3.5},
                                      {{"asset", "pump-001"}, {"data_type", "double"}}));
  wide.fields.push_back(field<bool>("on", grafana::FieldType::Bool, {true, false, std::nullopt}));
  wide.fields.push_back(field<std::string>("mode", grafana::FieldType::String, {"A", "B", "C"}));
  // 2^60 is a power of two and converts to double exactly, so the expected value can be compared
  // for equality.
  wide.fields.push_back(field<int64_t>("count", grafana::FieldType::Int64, {std::nullopt, int64_t{1} << 60, -2}));
  wide.fields.push_back(field<uint32_t>("flags", grafana::FieldType::UInt32, {std::nullopt, std::nullopt, 7u}));
  wide.meta->notices.push_back({grafana::NoticeSeverity::Warning, "precision"});

  auto frames = toTimeSeriesMulti(std::move(wide));
  ASSERT_TRUE(frames) << frames.error().text();
  // Five value fields go in and "mode" is text, which leaves four. They keep the wide frame's
  // order, so the indexes below mean temp, on, count and flags.
  ASSERT_EQ(frames->size(), 4u);
  for (const auto& f : *frames) {
    ASSERT_TRUE(f.meta);
    EXPECT_EQ(f.meta->type, "timeseries-multi");
    EXPECT_EQ(f.meta->typeVersion.minor, 1u);
    ASSERT_EQ(f.fields.size(), 2u);
    EXPECT_EQ(f.fields[0].type(), grafana::FieldType::Time);
    EXPECT_EQ(f.fields[0].nullCount(), 0u);
    EXPECT_EQ(f.fields[1].type(), grafana::FieldType::Float64);
    EXPECT_EQ(f.fields[1].nullCount(), 0u);
  }
  const auto& temp = (*frames)[0];
  EXPECT_EQ(temp.fields[1].name(), "temp");
  EXPECT_EQ(temp.fields[1].labels(), (grafana::Labels{{"asset", "pump-001"}, {"data_type", "double"}}));
  // The null at instant 20 takes its instant with it, leaving 10 and 30.
  EXPECT_THAT(times(temp), ElementsAre(10, 30));
  EXPECT_THAT(values(temp), ElementsAre(1.5, 3.5));
  EXPECT_THAT(values((*frames)[1]), ElementsAre(1, 0));
  EXPECT_THAT(times((*frames)[2]), ElementsAre(20, 30));
  EXPECT_THAT(values((*frames)[2]), ElementsAre(static_cast<double>(int64_t{1} << 60), -2));
  EXPECT_THAT(values((*frames)[3]), ElementsAre(7));

  const auto& notices = temp.meta->notices;
  // The wide frame's notice comes first and the text warning is appended behind it; the other
  // frames start with empty notices.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "precision");
  EXPECT_EQ(notices[1].text, "left out of this alert query, as alert rules read numbers only: \"mode\" (text)");
  EXPECT_TRUE((*frames)[1].meta->notices.empty());
}

TEST(AlertFrames, TextOnlyFailsAndNoSeriesIsNoData) {
  grafana::Frame wide = wideFrame();
  wide.fields.push_back(field<std::string>("mode", grafana::FieldType::String, {"A", "B", "C"}));
  // The field type alone decides, so the null cell changes nothing. Two names also bring out the
  // plural wording of the error.
  wide.fields.push_back(field<std::string>("status", grafana::FieldType::String, {"x", std::nullopt, "z"}));
  auto failed = toTimeSeriesMulti(std::move(wide));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "no numeric series to evaluate: \"mode\", \"status\" are text channels: an alert rule reads numbers only");

  // With just the time column the loop has nothing to visit, and the result is a success holding
  // an empty list.
  auto none = toTimeSeriesMulti(wideFrame());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kivo
