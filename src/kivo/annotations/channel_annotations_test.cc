/*
 * Checks the turning of a wide data frame into annotations, first on frames built by hand and then
 * on frames the data frame builder makes from enum series. The helpers build the input, run the
 * conversion and unwrap its result, and the output is compared as plain lists of texts. Tests that
 * expect an error call the conversion directly, because the annotations helper counts a refusal as
 * a test failure.
 */
#include "kivo/annotations/channel_annotations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/annotations/annotations_test_support.h"
#include "kivo/frames/frames_test_support.h"

namespace kivo {
namespace {

using grafana::FieldType;
using testsupport::fieldNames;
using testsupport::instants;
using testsupport::texts;

// A nullopt becomes a null cell. T has to be the element type that belongs to the FieldType, such
// as double for Float64, since the two are passed separately.
template <class T>
grafana::Field column(FieldType type, std::vector<std::optional<T>> cells, grafana::Labels labels = {},
                      std::string name = "c") {
  grafana::Field field(std::move(name), type, true, std::move(labels));
  for (const auto& cell : cells) {
    if (cell)
      field.append(*cell);
    else
      field.appendNull();
  }
  return field;
}

// Give each value field as many cells as there are times: the conversion takes its row count from
// the time field and reads the value fields at those rows.
grafana::Frame wideFrame(std::vector<int64_t> times, std::vector<grafana::Field> values) {
  grafana::Frame frame;
  frame.name = "response";
  // The notice is there to be dropped: a test below checks that the result has no meta.
  frame.meta = grafana::FrameMeta{"timeseries-wide", {0, 1}, {{grafana::NoticeSeverity::Warning, "dropped"}}};
  grafana::Field& time = frame.fields.emplace_back("time", FieldType::Time);
  // The times go in before the value fields, because time refers into frame.fields and the
  // push_back below may move that vector's storage.
  for (int64_t t : times) time.append(t);
  for (auto& v : values) frame.fields.push_back(std::move(v));
  return frame;
}

grafana::Frame annotations(const grafana::Frame& wide) {
  auto got = annotationFrameFromDataFrame(wide);
  if (!got) {
    // ASSERT_ cannot be used in a function that returns a value, so the failure is recorded and an
    // empty frame returned. Callers check the fields before indexing them.
    ADD_FAILURE() << got.error().text();
    return {};
  }
  return *got;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The text of every element type; an empty cell gives an entry with empty text.
TEST(ChannelAnnotations, CellTexts) {
  struct Case {
    grafana::Field field;
    std::vector<std::string> texts;
  };
  // 2^70 is exactly 1180591620717411303424, but 17 digits identify it, so it reads
  // 11805916207174113 and five zeros. The smallest double, 5e-324, has 323 zeros after the point
  // before its 5. 0.1f must be formatted as a float: widened to double first, it would read
  // 0.10000000149011612.
  const Case cases[] = {
      {column<double>(FieldType::Float64, {1.5, 100, 0.000001, 1e21, std::ldexp(1.0, 70), 123.456, -0.25, 1e-7, -0.0, 0,
                                           kNaN, kInf, -kInf, std::nullopt}),
       {"1.5", "100", "0.000001", "1000000000000000000000", "1180591620717411300000", "123.456", "-0.25", "0.0000001",
        "-0", "0", "NaN", "+Inf", "-Inf", ""}},
      {column<double>(FieldType::Float64, {std::numeric_limits<double>::denorm_min()}),
       {"0." + std::string(323, '0') + "5"}},
      {column<float>(FieldType::Float32,
                     {0.1f, 16777216.f, 1e-7f, 3.4028235e38f, static_cast<float>(kNaN), static_cast<float>(-kInf)}),
       {"0.1", "16777216", "0.0000001", "340282350000000000000000000000000000000", "NaN", "-Inf"}},
      {column<int32_t>(FieldType::Int32, {std::numeric_limits<int32_t>::min(), 0, 7, std::nullopt}),
       {"-2147483648", "0", "7", ""}},
      {column<int64_t>(FieldType::Int64, {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       {"-9223372036854775808", "9223372036854775807"}},
      {column<uint32_t>(FieldType::UInt32, {std::numeric_limits<uint32_t>::max()}), {"4294967295"}},
      {column<uint64_t>(FieldType::UInt64, {std::numeric_limits<uint64_t>::max()}), {"18446744073709551615"}},
      {column<bool>(FieldType::Bool, {true, false, std::nullopt}), {"true", "false", ""}},
      {column<std::string>(FieldType::String, {"[2] RUNNING", "", "tab\there", std::nullopt}),
       {"[2] RUNNING", "", "tab\there", ""}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> times;
    // Rising times keep the cells in their order through the sort, so with a single value field
    // entry i is cell i.
    for (size_t i = 0; i < c.texts.size(); ++i) times.push_back(static_cast<int64_t>(i));
    auto frame = annotations(wideFrame(times, {c.field}));
    ASSERT_EQ(frame.fields.size(), 3u);
    EXPECT_EQ(texts(frame.fields[1]), c.texts) << grafana::fieldTypeName(c.field.type());
  }
}

// Every cell of every value field is an entry, in time order whatever the
// row order was; labels that a field lacks give empty texts.
TEST(ChannelAnnotations, EveryCellAnEntryInTimeOrder) {
  const grafana::Labels run = {{"asset", "pump-1"},     {"asset_id", "a1"}, {"channel_id", "c1"},
                               {"data_type", "double"}, {"run", "Run 1"},   {"run_id", "r1"}};
  const grafana::Labels runless = {
      {"asset", "pump-1"}, {"asset_id", "a1"}, {"channel_id", "c2"}, {"data_type", "string"}};
  // The later row comes first, so row 1 has to be visited before row 0. Two rows times two value
  // fields give four entries, the null cells included.
  auto frame =
      annotations(wideFrame({20, 10}, {column<double>(FieldType::Float64, {std::nullopt, 1.5}, run, "speed"),
                                       column<std::string>(FieldType::String, {"x", std::nullopt}, runless, "note")}));
  EXPECT_EQ(frame.name, "annotations");
  EXPECT_FALSE(frame.meta);
  ASSERT_EQ(fieldNames(frame), (std::vector<std::string>{"time", "value", "channelName", "channelId", "assetName",
                                                         "assetId", "runName", "runId"}));
  for (const auto& f : frame.fields) {
    EXPECT_FALSE(f.nullable()) << f.name();
    EXPECT_TRUE(f.labels().empty()) << f.name();
  }
  EXPECT_EQ(frame.fields[0].type(), FieldType::Time);

  // Equal instants keep no promised order: compare the entries per instant.
  using Entry =
      std::tuple<int64_t, std::string, std::string, std::string, std::string, std::string, std::string, std::string>;
  std::vector<Entry> entries;
  auto times = instants(frame.fields[0]);
  std::vector<std::vector<std::string>> columns;
  // The time field is left out, so columns[0] is "value" and columns[6] is "runId".
  for (size_t c = 1; c < frame.fields.size(); ++c) columns.push_back(texts(frame.fields[c]));
  for (size_t r = 0; r < times.size(); ++r) {
    // The order is checked on the frame as returned, since the sort below would hide a wrong one.
    if (r > 0) {
      EXPECT_LE(*times[r - 1], *times[r]);
    }
    entries.emplace_back(*times[r], columns[0][r], columns[1][r], columns[2][r], columns[3][r], columns[4][r],
                         columns[5][r], columns[6][r]);
  }
  // Tuples compare by instant, then by value text: at 10 the empty text of note comes before 1.5,
  // at 20 the empty text of speed before x.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<Entry>{
                         {10, "", "note", "c2", "pump-1", "a1", "", ""},
                         {10, "1.5", "speed", "c1", "pump-1", "a1", "Run 1", "r1"},
                         {20, "", "speed", "c1", "pump-1", "a1", "Run 1", "r1"},
                         {20, "x", "note", "c2", "pump-1", "a1", "", ""},
                     }));
}

// A column is there when any value field carries its label non-empty, also
// without rows.
TEST(ChannelAnnotations, OptionalColumnsFollowTheLabels) {
  const std::vector<std::string> fixed = {"time", "value", "channelName"};
  struct Case {
    std::string name;
    std::vector<grafana::Labels> labels;  // one value field each
    std::vector<std::string> extra;
  };
  // The extra names follow the conversion's own column order, not that of the labels. Labels
  // outside its five, such as $a or data_type, add nothing, so the calculated channel gets only
  // assetName, from its asset label.
  const Case cases[] = {
      {"no value fields", {}, {}},
      {"one run",
       {{{"asset", "A"}, {"asset_id", "a"}, {"channel_id", "c"}, {"run", "R"}, {"run_id", "r"}}},
       {"channelId", "assetName", "assetId", "runName", "runId"}},
      {"runs combined",
       {{{"asset", "A"}, {"asset_id", "a"}, {"channel_id", "c"}}},
       {"channelId", "assetName", "assetId"}},
      {"several assets, grouped by name", {{{"data_type", "double"}}}, {}},
      {"an empty channel_id", {{{"channel_id", ""}, {"data_type", "double"}}}, {}},
      {"only the second field has a run", {{{"channel_id", "c"}}, {{"run_id", "r"}}}, {"channelId", "runId"}},
      {"a calculated channel", {{{"$a", "speed"}, {"$a_id", "c1"}, {"asset", "A"}}}, {"assetName"}},
  };
  for (const auto& c : cases) {
    std::vector<grafana::Field> fields;
    for (const auto& labels : c.labels) fields.push_back(column<double>(FieldType::Float64, {}, labels));
    auto frame = annotations(wideFrame({}, std::move(fields)));
    auto want = fixed;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(fieldNames(frame), want) << c.name;
    for (const auto& f : frame.fields) EXPECT_EQ(f.size(), 0u) << c.name;
  }
}

// The time field is chosen by type and nullability, not by name: the second frame has a Time field
// called "time" and is still refused, because that field is nullable.
TEST(ChannelAnnotations, NeedsANonNullableTimeField) {
  grafana::Frame nullableTime;
  nullableTime.fields.emplace_back("time", FieldType::Time, true);
  nullableTime.fields.push_back(column<double>(FieldType::Float64, {}));
  for (const auto& frame : {grafana::Frame{}, nullableTime}) {
    auto got = annotationFrameFromDataFrame(frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no time field found in source frame");
  }
}

// 20,000 points of a channel with a 60 KB name would repeat it into 1.2 GB.
TEST(ChannelAnnotations, RefusedBeforeTheirRepeatedNamesPassTheAnswersBound) {
  // An entry counts 8 bytes for the instant, 4 for each of 7 text columns, present or not, and
  // 60000 for the name: 60036. Times 20000 that is 1200720000, over the bound of 1073741824; 17884
  // entries would still fit, 17885 would not.
  std::vector<int64_t> times(20'000);
  for (size_t i = 0; i < times.size(); ++i) times[i] = int64_t(i);
  grafana::Field values(std::string(60'000, 'n'), FieldType::Float64, true);
  for (size_t i = 0; i < times.size(); ++i) values.append(1.0);
  std::vector<grafana::Field> fields;
  fields.push_back(std::move(values));
  auto got = annotationFrameFromDataFrame(wideFrame(times, std::move(fields)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "the annotation frame would take 1200720000 bytes or more (20000 annotations, each repeating its "
            "channel's name and labels), more than an answer may carry (1073741824 bytes): narrow the time range or "
            "the channels");
}

// Through the data frame builder, from series as the fetch hands them over.
base::Result<grafana::Frame> fromEnumSeries(std::vector<std::string> runIds, bool combineRuns,
                                            std::string_view enumDisplay) {
  // The series share the channel mode and differ in their run. The enum names only key 2, so 7
  // stands for a value without a label. The later point is given first, so the expected texts also
  // need the points put in time order.
  testsupport::SeriesList series;
  for (const auto& runId : runIds) {
    series.add(testsupport::Meta()
                   .type("CHANNEL_DATA_TYPE_ENUM")
                   .named("mode")
                   .run(runId, "Run " + runId)
                   .enums({{"RUNNING", 2}}),
               testsupport::points({{1, "7"}, {0, "2"}}));
  }
  return generateAnnotationFrame(series.data(), CalculatedChannelTable(), combineRuns, false, enumDisplay);
}

TEST(ChannelAnnotationsFromSeries, EnumTextsByDisplay) {
  struct Case {
    std::string enumDisplay;
    std::vector<std::string> texts;
  };
  // An empty enumDisplay and "both" become "combined" before the data frame is built, so the first
  // three cases must agree.
  const Case cases[] = {
      {"", {"[2] RUNNING", "7"}},   {"both", {"[2] RUNNING", "7"}}, {"combined", {"[2] RUNNING", "7"}},
      {"string", {"RUNNING", "7"}}, {"value", {"2", "7"}},
  };
  for (const auto& c : cases) {
    auto frame = fromEnumSeries({"r1"}, false, c.enumDisplay);
    ASSERT_TRUE(frame) << c.enumDisplay << ": " << frame.error().text();
    EXPECT_EQ(fieldNames(*frame), (std::vector<std::string>{"time", "value", "channelName", "channelId", "assetName",
                                                            "assetId", "runName", "runId"}))
        << c.enumDisplay;
    EXPECT_EQ(texts(frame->fields[1]), c.texts) << c.enumDisplay;
    EXPECT_EQ(texts(frame->fields[2]), (std::vector<std::string>{"mode", "mode"})) << c.enumDisplay;
  }
}

TEST(ChannelAnnotationsFromSeries, CombinedRunsNoSeriesAndBuilderErrors) {
  // With the runs combined no value field keeps a run label, so runName and runId go while the
  // channel and asset columns stay.
  auto combined = fromEnumSeries({"r1", "r2"}, true, "");
  ASSERT_TRUE(combined) << combined.error().text();
  EXPECT_EQ(fieldNames(*combined),
            (std::vector<std::string>{"time", "value", "channelName", "channelId", "assetName", "assetId"}));

  // The builder's frame has a time field even without series; otherwise this would end in the "no
  // time field" error.
  auto none = fromEnumSeries({}, false, "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(fieldNames(*none), (std::vector<std::string>{"time", "value", "channelName"}));
  EXPECT_EQ(none->fields[0].size(), 0u);

  testsupport::SeriesList unknown;
  // The type is refused although the list of points is empty, and the builder's text must arrive
  // without a prefix.
  unknown.add(testsupport::Meta().type("CHANNEL_DATA_TYPE_NOPE"), "[]");
  auto failed = generateAnnotationFrame(unknown.data(), CalculatedChannelTable(), false, false, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unknown data type: CHANNEL_DATA_TYPE_NOPE");
}

}  // namespace
}  // namespace kivo
