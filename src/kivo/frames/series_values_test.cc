#include "kivo/frames/series_values.h"

#include <gtest/gtest.h>

#include "kivo/frames/frames_test_support.h"

namespace kivo {
namespace {

using testing::at;
using testing::Meta;
using testing::points;
using testing::SeriesList;

struct Decoded {
  std::vector<int64_t> times;
  std::vector<std::string> cells;
  std::string error;
};

Decoded decodeAll(const SeriesList& list, EnumMode mode = EnumMode::Numeric, std::string element = "") {
  const auto& first = list.data().front().Metadata;
  auto type = elementTypeOf(first.DataType, mode);
  KeyPoints key(type.value_or(grafana::FieldType::Float64), first.DataType, mode, std::move(element));
  simdjson::ondemand::parser parser;
  Decoded out;
  for (const auto& s : list.data()) {
    if (auto st = key.decode(parser, s); !st) {
      out.error = st.error().text();
      return out;
    }
  }
  key.normalize();
  out.times = key.times();
  grafana::Field values = key.takeValues();
  out.cells = testing::cells(values);
  return out;
}

Decoded decodeOne(std::string_view dataType, const std::string& values, EnumMode mode = EnumMode::Numeric) {
  Meta meta;
  meta.dataType = dataType;
  meta.enumTypes = {{"IDLE", 1}, {"RUN", 2}, {"OLD", 3}, {"STOP", 3}};
  SeriesList list;
  list.add(meta, values);
  return decodeAll(list, mode);
}

TEST(SeriesValues, ValuesPerType) {
  struct Case {
    std::string_view dataType;
    std::vector<std::pair<int, std::string>> pts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CHANNEL_DATA_TYPE_DOUBLE",
       {{0, R"("NaN")"},
        {1, R"("Infinity")"},
        {2, R"("-Inf")"},
        {3, R"("Inf")"},
        {4, R"("-Infinity")"},
        {5, "null"},
        {6, "1.5"},
        {7, "-2e-3"}},
       {"NaN", "+Inf", "-Inf", "+Inf", "-Inf", "0", "1.5", "-0.002"}},
      {"CHANNEL_DATA_TYPE_FLOAT", {{0, "null"}, {1, "0.1"}, {2, R"("NaN")"}, {3, "1e-50"}}, {"0", "0.1", "NaN", "0"}},
      {"CHANNEL_DATA_TYPE_INT_32", {{0, "-2147483648"}, {1, "null"}, {2, "7"}}, {"-2147483648", "0", "7"}},
      {"CHANNEL_DATA_TYPE_UINT_32", {{0, "4294967295"}, {1, "0"}}, {"4294967295", "0"}},
      {"CHANNEL_DATA_TYPE_BOOL", {{0, "true"}, {1, "null"}, {2, "false"}}, {"true", "false", "false"}},
      {"CHANNEL_DATA_TYPE_STRING", {{0, R"("a\"b\u00e9\n")"}, {1, "null"}}, {"a\"b\xC3\xA9\n", ""}},
      {"CHANNEL_DATA_TYPE_INT_64", {{0, R"("-9007199254740993")"}, {1, R"("+12")"}}, {"-9007199254740993", "12"}},
      {"CHANNEL_DATA_TYPE_UINT_64", {{0, R"("18446744073709551615")"}, {1, R"("007")"}}, {"18446744073709551615", "7"}},
  };
  for (const auto& c : cases) {
    Decoded d = decodeOne(c.dataType, points(c.pts));
    EXPECT_EQ(d.error, "") << c.dataType;
    EXPECT_EQ(d.cells, c.want) << c.dataType;
    EXPECT_EQ(d.times.size(), c.pts.size()) << c.dataType;
  }
}

TEST(SeriesValues, Failures) {
  struct Case {
    std::string_view dataType;
    std::string values;
    std::string_view want;
  };
  const std::string t = R"("timestamp":")" + at(0) + R"(")";
  const Case cases[] = {
      {"CHANNEL_DATA_TYPE_DOUBLE", points({{0, R"("+Inf")"}}),
       R"(json unmarshal: cannot unmarshal string "+Inf" into field doubleValue.value of type float64)"},
      {"CHANNEL_DATA_TYPE_DOUBLE", points({{0, R"("1.5")"}}),
       R"(json unmarshal: cannot unmarshal string "1.5" into field doubleValue.value of type float64)"},
      {"CHANNEL_DATA_TYPE_FLOAT", "[{" + t + "}]", R"(json unmarshal: floatValue without "value")"},
      {"CHANNEL_DATA_TYPE_FLOAT", points({{0, "1e40"}}),
       "json unmarshal: cannot unmarshal number 1e40 into field floatValue.value of type float32"},
      {"CHANNEL_DATA_TYPE_DOUBLE", points({{0, "1e400"}}),
       "json unmarshal: cannot unmarshal number 1e400 into field doubleValue.value of type float64"},
      {"CHANNEL_DATA_TYPE_INT_32", points({{0, "1.5"}}),
       "json unmarshal: cannot unmarshal number 1.5 into field int32Value.value of type int32"},
      {"CHANNEL_DATA_TYPE_INT_32", points({{0, "2147483648"}}),
       "json unmarshal: cannot unmarshal number 2147483648 into field int32Value.value of type int32"},
      {"CHANNEL_DATA_TYPE_UINT_32", points({{0, "-0"}}),
       "json unmarshal: cannot unmarshal number -0 into field uint32Value.value of type uint32"},
      {"CHANNEL_DATA_TYPE_BOOL", points({{0, "1"}}),
       "json unmarshal: cannot unmarshal number into field boolValue.value of type bool"},
      {"CHANNEL_DATA_TYPE_INT_64", points({{0, "-9007199254740993"}}),
       "json unmarshal: cannot unmarshal number into field stringValue.value of type string"},
      {"CHANNEL_DATA_TYPE_UINT_64", points({{0, R"("-1")"}}),
       R"(failed to parse value: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"CHANNEL_DATA_TYPE_INT_64", points({{0, R"("9223372036854775808")"}}),
       R"(failed to parse value: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"CHANNEL_DATA_TYPE_INT_64", points({{0, "null"}}),
       R"(failed to parse value: strconv.ParseInt: parsing "": invalid syntax)"},
      {"CHANNEL_DATA_TYPE_DOUBLE", R"([{"value":1}])", R"(json unmarshal: doubleValue without "timestamp")"},
      {"CHANNEL_DATA_TYPE_DOUBLE", R"([{"timestamp":"yesterday","value":1}])",
       R"(json unmarshal: parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse)"},
      {"CHANNEL_DATA_TYPE_DOUBLE", R"([{"timestamp":5,"value":1}])",
       "json unmarshal: Time.UnmarshalJSON: input is not a JSON string"},
      {"CHANNEL_DATA_TYPE_DOUBLE", R"({})", "json unmarshal: cannot unmarshal object into value of type []doubleValue"},
      {"CHANNEL_DATA_TYPE_DOUBLE", "[5]", "json unmarshal: cannot unmarshal number into value of type doubleValue"},
      {"CHANNEL_DATA_TYPE_DOUBLE", "", "json unmarshal: unexpected end of JSON input"},
      {"CHANNEL_DATA_TYPE_COMPLEX", "[]", "unknown data type: CHANNEL_DATA_TYPE_COMPLEX"},
  };
  for (const auto& c : cases) {
    Decoded d = decodeOne(c.dataType, c.values);
    EXPECT_TRUE(d.error.starts_with(c.want)) << c.values << "\n  got: " << d.error;
  }
}

TEST(SeriesValues, NullListAndKeyMatching) {
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_DOUBLE", "null").cells, std::vector<std::string>{});
  // Go matches member names without regard to case; unknown members are skipped.
  Decoded d =
      decodeOne("CHANNEL_DATA_TYPE_DOUBLE", R"([{"TimeStamp":")" + at(1) + R"(","VALUE":2,"quality":{"x":[1]}}])");
  EXPECT_EQ(d.cells, std::vector<std::string>{"2"});
  EXPECT_EQ(d.times, std::vector<int64_t>{testing::instant(1)});
}

TEST(SeriesValues, EnumModesUseTheSeriesOwnLabels) {
  // Labels: 1 IDLE, 2 RUN, 3 first OLD then STOP (the later entry wins); 7 has none.
  const std::string values = points({{0, "1"}, {1, "2"}, {2, "3"}, {3, "7"}});
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Combined).cells,
            (std::vector<std::string>{"[1] IDLE", "[2] RUN", "[3] STOP", "7"}));
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Label).cells,
            (std::vector<std::string>{"IDLE", "RUN", "STOP", "7"}));
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Numeric).cells,
            (std::vector<std::string>{"1", "2", "3", "7"}));

  // Two series of one key, each with its own table.
  auto a = Meta().type("CHANNEL_DATA_TYPE_ENUM").run("r1").enums({{"ON", 1}});
  auto b = Meta().type("CHANNEL_DATA_TYPE_ENUM").run("r2").enums({{"AN", 1}});
  SeriesList list;
  list.add(a, points({{0, "1"}})).add(b, points({{1, "1"}}));
  EXPECT_EQ(decodeAll(list, EnumMode::Label).cells, (std::vector<std::string>{"ON", "AN"}));
}

TEST(SeriesValues, BitFieldTakesItsOwnElement) {
  const std::string values = R"([{"name":"a","values":)" + points({{0, "1"}}) + R"(},)" + R"({"values":)" +
                             points({{1, "5"}, {2, "6"}}) + R"(,"name":"b"},)" + R"({"name":"b","values":)" +
                             points({{3, "7"}}) + R"(}])";
  auto meta = Meta().type("CHANNEL_DATA_TYPE_BIT_FIELD");
  SeriesList list;
  list.add(meta, values);
  Decoded d = decodeAll(list, EnumMode::Numeric, "b");
  EXPECT_EQ(d.cells, (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(d.times, (std::vector<int64_t>{testing::instant(1), testing::instant(2), testing::instant(3)}));
}

TEST(SeriesValues, TheLaterPointWinsAtAnEqualInstant) {
  SeriesList list;
  list.add(Meta{}, points({{2, "1"}, {0, "2"}, {2, "3"}})).add(Meta{}, points({{0, "4"}, {1, "5"}}));
  Decoded d = decodeAll(list);
  EXPECT_EQ(d.times, (std::vector<int64_t>{testing::instant(0), testing::instant(1), testing::instant(2)}));
  EXPECT_EQ(d.cells, (std::vector<std::string>{"4", "5", "3"}));
}

}  // namespace
}  // namespace kivo
