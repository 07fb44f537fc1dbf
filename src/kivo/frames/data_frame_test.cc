/*
 * Feeds made-up series through generateDataFrame and compares the resulting fields as lines of
 * text, so that names, labels, order and cells are checked together. Options and build keep the
 * calls short, describe renders the value fields and notices collects the warning texts. The limit
 * and failure cases call generateDataFrame directly because they need its error. The precision
 * tests run checkInt64PrecisionLoss on hand-made frames first and then as part of a full build.
 */
#include "kivo/frames/data_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grafana/log.h"
#include "kivo/frames/frames_test_support.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using testsupport::Meta;
using testsupport::points;
using testsupport::SeriesList;

// The setters return *this through the comma operator, so that options can be chained inside a
// call. Without them, fields are split by channel id and run.
struct Options {
  bool combineRuns = false;
  bool groupByChannelName = false;
  std::string enumDisplay;
  CalculatedChannelTable calculated;
  Options& combine() { return combineRuns = true, *this; }
  Options& byName() { return groupByChannelName = true, *this; }
  Options& display(std::string v) { return enumDisplay = std::move(v), *this; }
};

grafana::Frame build(const SeriesList& list, const Options& o = {}) {
  auto frame = generateDataFrame(list.data(), o.calculated, o.combineRuns, o.groupByChannelName, o.enumDisplay);
  // EXPECT_TRUE records a failure but carries on, so the next line returns an empty frame rather
  // than reading a result that isn't there.
  EXPECT_TRUE(frame.has_value()) << frame.error().text();
  return frame ? std::move(*frame) : grafana::Frame{};
}

// "name{k=v, ...}: cell cell ..." per value field, in frame order.
std::vector<std::string> describe(const grafana::Frame& frame) {
  std::vector<std::string> out;
  // Starts at 1 because field 0 is the time column.
  for (size_t i = 1; i < frame.fields.size(); ++i) {
    const auto& f = frame.fields[i];
    std::string line = f.name() + "{";
    bool first = true;
    for (const auto& [k, v] : f.labels()) {
      line += (first ? "" : ", ") + k + "=" + v;
      first = false;
    }
    line += "}:";
    for (const auto& c : testsupport::cells(f)) line += " " + c;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> notices(const grafana::Frame& frame) {
  std::vector<std::string> out;
  // The empty frame that build returns on failure has no metadata, and neither does a hand-made
  // frame that drew no warning.
  if (frame.meta)
    for (const auto& n : frame.meta->notices) out.push_back(n.text);
  return out;
}

TEST(DataFrame, NoSeries) {
  // Without series there are no keys and no instants, yet the time column and the metadata are
  // still made.
  grafana::Frame frame = build(SeriesList());
  EXPECT_EQ(frame.name, "response");
  ASSERT_EQ(frame.fields.size(), 1u);
  EXPECT_EQ(frame.fields[0].name(), "time");
  EXPECT_EQ(frame.fields[0].type(), grafana::FieldType::Time);
  EXPECT_EQ(frame.fields[0].size(), 0u);
  ASSERT_TRUE(frame.meta);
  EXPECT_EQ(frame.meta->type, "timeseries-wide");
  EXPECT_EQ(frame.meta->typeVersion.major, 0u);
  EXPECT_EQ(frame.meta->typeVersion.minor, 1u);
  EXPECT_TRUE(frame.meta->notices.empty());
}

TEST(DataFrame, RunsKeepTheirOwnFieldsUnlessCombined) {
  // As the expected labels show, a plain Meta is channel c1 "speed" of asset A1 with type double;
  // each test changes only what it is about.
  auto r1 = Meta().run("r1", "R1"), r2 = Meta().run("r2", "R2");
  SeriesList list;
  // Instants 0, 1 and 1, 2 merge into three rows, so each run has one null, at the instant only
  // the other one has.
  list.add(r1, points({{0, "1"}, {1, "2"}})).add(r2, points({{1, "20"}, {2, "30"}}));

  grafana::Frame frame = build(list);
  EXPECT_THAT(testsupport::cells(frame.fields[0]),
              ElementsAre(std::to_string(testsupport::instant(0)), std::to_string(testsupport::instant(1)),
                          std::to_string(testsupport::instant(2))));
  EXPECT_FALSE(frame.fields[0].nullable());
  EXPECT_THAT(
      describe(frame),
      ElementsAre("speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double, run=R1, run_id=r1}: 1 2 null",
                  "speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double, run=R2, run_id=r2}: null 20 30"));

  // Combined, the later series wins at the shared instant.
  EXPECT_THAT(describe(build(list, Options().combine())),
              ElementsAre("speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double}: 1 20 30"));
}

TEST(DataFrame, GroupingByChannelName) {
  // Two channel ids and two assets share the name "speed". a2int is a2 with nothing but the data
  // type changed.
  auto a1 = Meta().id("c1"), a2 = Meta().id("c2").asset("a2", "A2");
  Meta a2int = a2;
  a2int.dataType = "CHANNEL_DATA_TYPE_INT_32";

  SeriesList twoAssets;
  // Neither series names a run, so they fall into one key although runs are not combined. Their
  // asset ids differ, which leaves data_type as the only label.
  twoAssets.add(a1, points({{0, "1"}})).add(a2, points({{1, "2"}}));
  EXPECT_THAT(describe(build(twoAssets, Options().byName())), ElementsAre("speed{data_type=double}: 1 2"));

  SeriesList oneAsset;
  oneAsset.add(a1, points({{0, "1"}}));
  EXPECT_THAT(describe(build(oneAsset, Options().byName())),
              ElementsAre("speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double}: 1"));

  // The data type is part of the key: two fields, no warning.
  SeriesList mixed;
  // Both points lie at instant 0, so in a single field one would replace the other. Each field
  // holds one series, which is why the asset labels are back.
  mixed.add(a1, points({{0, "1.5"}})).add(a2int, points({{0, "2"}}));
  grafana::Frame frame = build(mixed, Options().byName());
  EXPECT_THAT(describe(frame), ElementsAre("speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double}: 1.5",
                                           "speed{asset=A2, asset_id=a2, channel_id=c2, data_type=int32}: 2"));
  EXPECT_THAT(notices(frame), ElementsAre());
}

TEST(DataFrame, InconsistentDataTypesWarnOncePerChannel) {
  // The second and third series both differ from the first, but the channel was already warned
  // about at the second.
  auto asFloat = Meta().type("CHANNEL_DATA_TYPE_FLOAT");
  SeriesList list;
  list.add(Meta{}, points({{0, "1.25"}})).add(asFloat, points({{1, "2.5"}})).add(asFloat, points({{2, "3"}}));
  // Must exist before build runs, as the warning is logged during the build.
  grafana::ScopedLogCapture logs;
  grafana::Frame frame = build(list);
  const std::string warning =
      R"(Channel "c1" returned inconsistent data types ("CHANNEL_DATA_TYPE_DOUBLE" vs "CHANNEL_DATA_TYPE_FLOAT"))";
  EXPECT_THAT(notices(frame), ElementsAre(warning));
  EXPECT_EQ(frame.meta->notices[0].severity, grafana::NoticeSeverity::Warning);
  // The float series are read as the first series' type, so the field stays double with all three
  // points in it.
  EXPECT_THAT(describe(frame),
              ElementsAre("speed{asset=A1, asset_id=a1, channel_id=c1, data_type=double}: 1.25 2.5 3"));
  ASSERT_EQ(logs.withMessage(warning).size(), 1u);
  EXPECT_EQ(logs.withMessage(warning)[0].level, grafana::LogLevel::Warn);
}

TEST(DataFrame, CalculatedChannelsAreNamedFromTheTable) {
  Options o;
  // The table is looked up by channel id, here "key-1", and an entry lists its references as
  // letter, id and name. The field takes the name "ratio" and carries the reference labels in
  // place of channel_id.
  o.calculated = CalculatedChannelTable({{"key-1", {"ratio", {{"a", "c7", "flow"}, {"b", "c8", "pressure"}}}}});
  SeriesList list;
  list.add(Meta().id("key-1").named("key-1"), points({{0, "0.5"}}));
  EXPECT_THAT(describe(build(list, o)),
              ElementsAre("ratio{a=flow, a_id=c7, asset=A1, asset_id=a1, b=pressure, b_id=c8, data_type=double}: 0.5"));
}

TEST(DataFrame, OrderByNameThenLabelText) {
  SeriesList list;
  // The series are added out of order, so the expected order can only come from sorting. The two
  // fields named "b" tie on the name, and asset=A1 goes before asset=A2 although A2 was fetched
  // first.
  list.add(Meta().id("c1").named("b").asset("x2", "A2"), points({{0, "1"}}))
      .add(Meta().id("c2").named("a"), points({{0, "2"}}))
      .add(Meta().id("c3").named("b"), points({{0, "3"}}));
  std::vector<std::string> names;
  // Cuts each line at its first comma, which keeps the name and the asset label, the first in
  // label order here.
  for (const auto& line : describe(build(list))) names.push_back(line.substr(0, line.find(',')));
  EXPECT_THAT(names, ElementsAre("a{asset=A1", "b{asset=A1", "b{asset=A2"));
}

TEST(DataFrame, EnumDisplayModes) {
  // The value 3 has no entry among the enums, so it appears as a plain 3 in each display mode.
  auto mode = Meta().type("CHANNEL_DATA_TYPE_ENUM").id("e1").named("mode").enums({{"IDLE", 1}, {"RUN", 2}});
  // A stored channel that happens to carry the enum's suffixed name.
  auto stored = Meta().id("c9").named("mode_value");
  SeriesList list;
  list.add(mode, points({{0, "1"}, {1, "2"}, {2, "3"}})).add(stored, points({{0, "9"}}));
  const std::string labels = "{asset=A1, asset_id=a1, channel_id=e1, data_type=enum}:";
  const std::string storedLine = "mode_value{asset=A1, asset_id=a1, channel_id=c9, data_type=double}: 9 null null";

  EXPECT_THAT(describe(build(list, Options().display("combined"))),
              ElementsAre("mode" + labels + " [1] IDLE [2] RUN 3", storedLine));
  EXPECT_THAT(describe(build(list, Options().display("string"))),
              ElementsAre("mode" + labels + " IDLE RUN 3", storedLine));
  EXPECT_THAT(describe(build(list, Options().display("value"))), ElementsAre("mode" + labels + " 1 2 3", storedLine));
  // Texts other than "combined", "string" and "value" make two fields per enum channel, and here
  // the suffixes stay on.
  for (std::string display : {"both", ""}) {
    grafana::Frame frame = build(list, Options().display(display));
    // channel_id=c9 sorts before channel_id=e1.
    EXPECT_THAT(describe(frame),
                ElementsAre("mode_string" + labels + " IDLE RUN 3", storedLine, "mode_value" + labels + " 1 2 3"))
        << display;
    // Field 2 is the stored channel, which sorts between the label field and the key field.
    EXPECT_EQ(frame.fields[1].type(), grafana::FieldType::String);
    EXPECT_EQ(frame.fields[3].type(), grafana::FieldType::UInt32);
  }
}

// Another type's series on an enum's channel keeps its own values, and no
// display leaves a row without any value.
TEST(DataFrame, EnumDisplayWithAnotherTypeOnTheChannel) {
  auto mode = Meta().type("CHANNEL_DATA_TYPE_ENUM").id("e1").named("mode").enums({{"IDLE", 1}, {"RUN", 2}});
  SeriesList list;
  // The second series reuses the enum's channel id with type double, at an instant the enum has no
  // point at. With "string" both fields are called "mode", and the label text decides:
  // data_type=double goes before data_type=enum.
  list.add(mode, points({{0, "1"}})).add(Meta().id("e1").named("mode"), points({{5, "2"}}));
  EXPECT_THAT(describe(build(list, Options().display("string"))),
              ElementsAre("mode{asset=A1, asset_id=a1, channel_id=e1, data_type=double}: null 2",
                          "mode{asset=A1, asset_id=a1, channel_id=e1, data_type=enum}: IDLE null"));
  for (std::string display : {"string", "value", "both", "combined", ""}) {
    grafana::Frame frame = build(list, Options().display(display));
    for (size_t row = 0; row < frame.fields[0].size(); ++row) {
      bool any = false;
      // Starts at 1, since the time column is never null and would hide an empty row.
      for (size_t f = 1; f < frame.fields.size(); ++f) any = any || !frame.fields[f].isNull(row);
      EXPECT_TRUE(any) << display << ": row " << row << " has no value";
    }
  }
}

TEST(DataFrame, BitFieldElementsBecomeFields) {
  // The elements are declared as ready, fault but come out as fault, ready, because the
  // bitfield_element label takes part in the sort.
  auto status = Meta().type("CHANNEL_DATA_TYPE_BIT_FIELD").named("status").elements({"ready", "fault"});
  // "spare" is not an element of the channel: skipped.
  const std::string values = R"([{"name":"ready","values":)" + points({{0, "1"}}) + R"(},{"name":"fault","values":)" +
                             points({{1, "0"}}) + R"(},{"name":"spare","values":)" + points({{2, "1"}}) + "}]";
  SeriesList list;
  // The point of "spare" at instant 2 adds no row either: the expected fields have two cells. The
  // second channel declares no elements, so it yields no key and no field.
  list.add(status, values)
      .add(Meta().type("CHANNEL_DATA_TYPE_BIT_FIELD").id("c2").named("empty"), R"([{"name":"x","values":[]}])");
  EXPECT_THAT(
      describe(build(list)),
      ElementsAre("status{asset=A1, asset_id=a1, bitfield_element=fault, channel_id=c1, data_type=bitfield}: null 0",
                  "status{asset=A1, asset_id=a1, bitfield_element=ready, channel_id=c1, data_type=bitfield}: 1 null"));
}

TEST(DataFrame, FailuresBuildNoFrame) {
  SeriesList badValue, badType;
  // A quoted "x" is not a number, so this series fails while its values are decoded.
  badValue.add(Meta{}, points({{0, R"("x")"}}));
  // The type check comes before any decoding, so the empty payload plays no part in this failure.
  badType.add(Meta().type("CHANNEL_DATA_TYPE_COMPLEX"), "[]");
  auto a = generateDataFrame(badValue.data(), {}, false, false, "");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("json unmarshal: ")) << a.error().text();
  auto b = generateDataFrame(badType.data(), {}, false, false, "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "unknown data type: CHANNEL_DATA_TYPE_COMPLEX");
}

TEST(DataFrame, LimitsFailBeforeTheFrameIsBuilt) {
  // Three one-point series at three instants: 3 points, 3 rows × 3 fields.
  SeriesList list;
  // Different channel ids keep the series in separate fields, and different instants give each one
  // a row of its own.
  for (int i = 0; i < 3; ++i) list.add(Meta().id("c" + std::to_string(i)), points({{i, "1"}}));
  struct Case {
    FrameLimits limits;
    std::string error;  // empty: builds
    bool downstream;
  };
  // Limits are given as points, then cells. The first case meets both exactly and builds; the
  // second fails at the third point, before there is an axis to measure; the third passes the
  // point limit and fails on 9 cells against 8.
  const Case cases[] = {
      {{3, 9}, "", false},
      {{2, 9},
       "the service returned more than 2 points for this query: narrow the time range, or raise "
       "dataPointLimit in the datasource settings",
       true},
      {{3, 8},
       "the wide frame would hold 3 rows × 3 value fields (9 cells), more than frameCellLimit (8): a wide "
       "frame gives every series a cell at every instant of every other series, so series at different "
       "instants multiply; narrow the query (fewer channels or runs, a shorter time range), let the service "
       "downsample, or raise frameCellLimit in the datasource settings",
       false},
  };
  for (const auto& c : cases) {
    auto frame = generateDataFrame(list.data(), {}, false, false, "", c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(frame) << frame.error().text();
      continue;
    }
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), c.error);
    // Only the point limit is marked as downstream; the cell limit is not.
    EXPECT_EQ(frame.error().isDownstream(), c.downstream) << c.error;
  }
}

TEST(Int64PrecisionLoss, NoticesBeyondTheSafeRange) {
  // Values are kept as decimal text so that one table can hold both integer types:
  // 18446744073709551615 does not fit into an int64_t.
  struct Case {
    grafana::FieldType type;
    std::vector<std::optional<std::string>> values;  // decimal; nullopt = null
    std::string asset;
    std::string want;  // "" = no notice
  };
  // The cases sit on the boundary: ±9007199254740991 draws no notice, and one step beyond on
  // either side does. The last one starts with a null, which must not enter the minimum or
  // maximum.
  const Case cases[] = {
      {grafana::FieldType::Int64,
       {"1", "9007199254740992"},
       "A1",
       "Field 'f' (asset: A1) contains INT64 values outside JavaScript's safe integer range (min: 1, max: "
       "9007199254740992). Values may not be displayed correctly."},
      {grafana::FieldType::Int64, {"-9007199254740991", "9007199254740991"}, "A1", ""},
      {grafana::FieldType::Int64, {"-9007199254740992"}, "", "asset: unknown) contains INT64"},
      {grafana::FieldType::UInt64, {"18446744073709551615"}, "A1", "contains UINT64 values"},
      {grafana::FieldType::Int64,
       {std::nullopt, "9007199254740995", "9007199254740993"},
       "A1",
       "(min: 9007199254740993, max: 9007199254740995)"},
  };
  for (const auto& c : cases) {
    grafana::Frame frame;
    grafana::Labels labels;
    // An empty asset leaves the label out altogether, which the notice reports as "unknown".
    if (!c.asset.empty()) labels["asset"] = c.asset;
    grafana::Field field("f", c.type, true, labels);
    for (const auto& v : c.values) {
      if (!v)
        field.appendNull();
      else if (c.type == grafana::FieldType::Int64)
        field.append(int64_t(std::stoll(*v)));
      else
        field.append(uint64_t(std::stoull(*v)));
    }
    frame.fields.push_back(std::move(field));
    // Other types never warn, whatever they hold.
    grafana::Field big("d", grafana::FieldType::Float64);
    big.append(1e300);
    frame.fields.push_back(std::move(big));
    // The frame has no metadata at this point, so the call has to create it when it adds a notice.
    checkInt64PrecisionLoss(frame);
    auto got = notices(frame);
    if (c.want.empty()) {
      EXPECT_THAT(got, ElementsAre());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(got[0], ::testing::HasSubstr(c.want));
    }
  }
}

TEST(Int64PrecisionLoss, FollowsTheBuildWarningsInFieldOrder) {
  // Channel b is added before a, yet the precision notices are expected as a, b: the check walks
  // the sorted fields, not the fetched order.
  auto a = Meta().type("CHANNEL_DATA_TYPE_INT_64").id("c1").named("a");
  auto b = Meta().type("CHANNEL_DATA_TYPE_UINT_64").id("c2").named("b");
  Meta aAgain = a;
  // The change of type on c1 brings the inconsistency warning, which is added before the precision
  // check runs and so comes first.
  aAgain.dataType = "CHANNEL_DATA_TYPE_DOUBLE";
  SeriesList list;
  list.add(b, points({{0, R"("9007199254740993")"}}))
      .add(a, points({{0, R"("-9007199254740993")"}}))
      .add(aAgain, points({{1, R"("1")"}}));
  // The third series is decoded as INT64 with the rest of its key, so field "a" still counts as an
  // integer field and is scanned.
  auto got = notices(build(list));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], ::testing::StartsWith("Channel \"c1\""));
  EXPECT_THAT(got[1], ::testing::StartsWith("Field 'a' (asset: A1) contains INT64"));
  EXPECT_THAT(got[2], ::testing::StartsWith("Field 'b' (asset: A1) contains UINT64"));
}

}  // namespace
}  // namespace kivo
