/*
 * Decodes hand-written JSON point lists through KeyPoints and compares the resulting instants, the
 * values rendered as text and any error text with what is expected. The tests go through
 * decodeAll, most of them by way of decodeOne, which wraps one list of points in a single series.
 * Each decodeAll call builds its own key and parser, decodes the series in list order, then
 * normalizes and takes the column out, so no state passes from one check to the next. Two tests
 * have no fixed answers: one compares two spellings of the same points with each other, the other
 * takes strtod and strtof as the reference.
 */
#include "kivo/frames/series_values.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "kivo/frames/frames_test_support.h"

namespace kivo {
namespace {

using testsupport::at;
using testsupport::Meta;
using testsupport::points;
using testsupport::SeriesList;

// Outcome of one decoding run. An empty error means success. After a failure times and cells stay
// empty, because decodeAll returns before filling them, so a refused input can be told apart only
// by its error text.
struct Decoded {
  std::vector<int64_t> times;
  std::vector<std::string> cells;
  std::string error;
};

// The list must hold at least one series, since the key's data type comes from the first one.
// KeyPoints keeps a pointer to that type, so the list has to outlive the key; here it does, as the
// caller owns it.
Decoded decodeAll(const SeriesList& list, EnumMode mode = EnumMode::Numeric, std::string element = "") {
  const auto& first = list.data().front().Metadata;
  KeyPoints key(*first.Type, mode, std::move(element));
  // One parser serves all the series in turn, while the points gather in the one key.
  simdjson::ondemand::parser parser;
  Decoded out;
  for (const auto& s : list.data()) {
    // Stops at the first failing series. The key may already hold some of that series' points, so
    // it is dropped without being normalized or read.
    if (auto st = key.decode(parser, s); !st) {
      out.error = st.error().text();
      return out;
    }
  }
  // Has to come before both reads below. Until then the points stand in decoding order and may
  // repeat an instant, so times and cells would show duplicates.
  key.normalize();
  // times() hands out a reference into the key; the assignment copies it, so the result outlives
  // the key.
  out.times = key.times();
  // Moves the column out of the key, so it can be taken once only, and after normalize().
  grafana::Field values = key.takeValues();
  out.cells = testsupport::cells(values);
  return out;
}

// The enum table is attached whatever the data type, so enum tests need only pass a mode. The
// result owns its strings and instants, so the local list may go away on return.
Decoded decodeOne(std::string_view dataType, const std::string& values, EnumMode mode = EnumMode::Numeric) {
  Meta meta;
  meta.dataType = dataType;
  // OLD and STOP share the number 3 on purpose, to pin down which label wins for a repeated
  // number.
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
  // A null reads as the zero of its type: 0, false or the empty text. The float 1e-50 lies below
  // the smallest subnormal, about 1.4e-45, and gives 0 instead of an error. The 64-bit integers
  // arrive as quoted texts: -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a
  // detour through floating point would show here. "007" is decimal 7, not octal.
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
    // Holds because the points of a case lie at different instants; normalize() would merge equal
    // ones and the counts would differ.
    EXPECT_EQ(d.times.size(), c.pts.size()) << c.dataType;
  }
}

// The service's compact shape is read by a byte-level path; any other
// spelling of the same points by the general reader. Both must agree on
// every value, and on every refusal and its text.
TEST(SeriesValues, CompactAndGeneralReadersAgree) {
  // No expected results are listed, as only agreement is checked, so valid and malformed spellings
  // can stand side by side. Many come in pairs around a limit: for INT_32, 2147483647 fits and
  // 2147483648 does not; for FLOAT, 3.4028235e38 is the largest finite value and 3.4028236e38
  // already rounds past it.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"CHANNEL_DATA_TYPE_DOUBLE",
       {"0",
        "-0",
        "1.5",
        "-2e-3",
        "1E+2",
        "0.1",
        "123456789012345678901234567890",
        "1e308",
        "1e309",
        "-1e400",
        "4.9e-324",
        "1e-400",
        "2.2250738585072011e-308",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        R"("NaN")",
        "null",
        "true",
        R"("1.5")",
        "0.30000000000000000004",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "2.4703282292062328e-324",
        "-1e-400",
        "123456789012345678901234567890e-30",
        "9007199254740993",
        R"("\u004e\u0061\u004e")",
        R"("\u002dInf")",
        R"("\u0031")"}},
      {"CHANNEL_DATA_TYPE_FLOAT",
       {"0.1", "3.4028235e38", "3.4028236e38", "1e39", "1e-50", "1.4e-45", "-0", "16777217", R"("-Inf")",
        "0.30000000000000000004", "7.0064923216240854e-46", "1.00000005960464477539062500001", R"("\u0049nfinity")"}},
      {"CHANNEL_DATA_TYPE_INT_32",
       {"-2147483648", "2147483647", "2147483648", "-2147483649", "-0", "1.0", "1e2", "007", "07", "null", R"("1")"}},
      {"CHANNEL_DATA_TYPE_UINT_32", {"4294967295", "4294967296", "-1", "-0", "0", "1.5", "00"}},
      {"CHANNEL_DATA_TYPE_INT_64",
       {R"("-9223372036854775808")", R"("9223372036854775808")", R"("+12")", R"("-0")", R"("007")", R"("")", R"("1.5")",
        R"("-")", R"(" 1")", "12", "null", R"("10")", R"("\u0031\u0032")"}},
      {"CHANNEL_DATA_TYPE_UINT_64",
       {R"("18446744073709551615")", R"("18446744073709551616")", R"("-1")", R"("0")", R"("+1")"}},
  };
  for (const auto& [dataType, values] : cases) {
    for (const std::string& v : values) {
      // Three points, the value in the middle; the spaced form is not compact.
      const std::string compact = points({{0, "1"}, {1, v}, {2, "1"}});
      std::string spaced = compact;
      // The marker "value": is 8 characters long, so the blank goes in at + 8, right before the
      // value, and the search resumes at + 9, just past the blank. With a marker at 40 the blank
      // lands at 48 and the next search starts at 49.
      for (size_t at = 0; (at = spaced.find(R"("value":)", at)) != std::string::npos; at += 9)
        spaced.insert(at + 8, " ");
      Decoded fast = decodeOne(dataType, compact), general = decodeOne(dataType, spaced);
      // For a refused value this is the comparison that counts, since both sides then have empty
      // cells and times.
      EXPECT_EQ(fast.error, general.error) << dataType << " " << v;
      // Cells are compared as texts, so two NaN results count as equal, which they would not as
      // floating-point numbers.
      EXPECT_EQ(fast.cells, general.cells) << dataType << " " << v;
      EXPECT_EQ(fast.times, general.times) << dataType << " " << v;
    }
  }
  // Booleans, whose neighbours must be booleans too.
  for (const std::string v : {"true", "false", "null", "0", R"("true")", "tru"}) {
    const std::string compact = points({{0, "true"}, {1, v}});
    std::string spaced = compact;
    // Only the first value gets a blank; that is enough to take the list as a whole out of the
    // compact spelling.
    spaced.insert(spaced.find(R"("value":)") + 8, " ");
    Decoded fast = decodeOne("CHANNEL_DATA_TYPE_BOOL", compact), general = decodeOne("CHANNEL_DATA_TYPE_BOOL", spaced);
    EXPECT_EQ(fast.error, general.error) << v;
    EXPECT_EQ(fast.cells, general.cells) << v;
  }
  // The shape itself: other members, order, escapes, blanks, nulls.
  for (const std::string list :
       {R"([{"value":1,"timestamp":"2024-01-01T00:00:00Z"}])", R"([{"timestamp":"2024-01-01T00:00:00Z"}])",
        R"([{"timestamp":"2024-01-01T00:00:00Z","value":1,"x":2}])",
        R"([{"Timestamp":"2024-01-01T00:00:00Z","value":1}])", R"([{"timestamp":"2024-01-01T00:00:00Z","value":1}])",
        R"([{"timestamp":"2024-01-01","value":1}])", R"([{"timestamp":"2024-01-01T00:00:00Z","value":1},null])",
        R"([ ])", R"([])", R"([{"timestamp":null,"value":1}])",
        R"([{"timestamp":"2024-01-01T00:00:00Z","value":1}] )"}) {
    std::string spaced = list;
    // Every list above starts with a bracket, so position 1 is just inside it: [{ becomes [ { and
    // [] becomes [ ]. The blank changes the spelling but never the meaning.
    spaced.insert(1, " ");
    Decoded fast = decodeOne("CHANNEL_DATA_TYPE_DOUBLE", list), general = decodeOne("CHANNEL_DATA_TYPE_DOUBLE", spaced);
    EXPECT_EQ(fast.error, general.error) << list;
    EXPECT_EQ(fast.cells, general.cells) << list;
    EXPECT_EQ(fast.times, general.times) << list;
  }
}

// Random decimal texts: both readers give what strtod / strtof give (Go's
// ParseFloat rounds the same way), or both refuse what overflows.
TEST(SeriesValues, DecimalTextsRoundAsStrtod) {
  // The fixed seed brings a failing text back on the next run of the same binary.
  std::mt19937_64 rng(20261216);
  // JSON forbids a leading zero in an integer part of several digits, so that caller passes false
  // and the first digit is drawn from 1 to 9. Fractions and exponents may start with 0. With
  // remainders 4, 0 and 7, digits(3, false) gives "507".
  auto digits = [&](size_t n, bool leadingZero) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += char('0' + (i == 0 && !leadingZero ? 1 + rng() % 9 : rng() % 10));
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    // Up to 25 integer digits, and up to 30 more in the fraction, go well past the 17 that
    // identify a double, so rounding has to take the whole text into account.
    text += rng() % 3 == 0 ? "0" : digits(1 + rng() % 25, false);
    if (rng() % 3 != 0) text += "." + digits(1 + rng() % 30, true);
    // Exponents reach 999 either way, so overflow, underflow and subnormal results all come up.
    if (rng() % 2 == 0)
      text += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "+") + digits(1 + rng() % 3, true);
    for (const bool isFloat : {false, true}) {
      const std::string_view dataType = isFloat ? "CHANNEL_DATA_TYPE_FLOAT" : "CHANNEL_DATA_TYPE_DOUBLE";
      // The float reference comes from the text directly, as narrowing a double would round twice.
      // 1.00000005960464477539062500001 lies just above the midpoint between 1 and the next float,
      // so it rounds up; as a double it becomes exactly that midpoint, and narrowing then gives 1.
      const std::string want = isFloat ? testsupport::floatText(std::strtof(text.c_str(), nullptr))
                                       : testsupport::floatText(std::strtod(text.c_str(), nullptr));
      // The generated texts never spell an infinity, so an infinite reference can only mean
      // overflow. Tiny values are not refused, and neither is a zero with a huge exponent such as
      // 0e+999.
      const bool overflows = want == "+Inf" || want == "-Inf";
      const std::string compact = points({{0, text}});
      std::string spaced = compact;
      spaced.insert(spaced.find(R"("value":)") + 8, " ");
      for (const std::string& values : {compact, spaced}) {
        Decoded d = decodeOne(dataType, values);
        if (overflows) {
          EXPECT_NE(d.error, "") << values;
        } else {
          EXPECT_EQ(d.cells, std::vector<std::string>{want}) << values << " " << d.error;
        }
      }
    }
  }
}

// An escaped member name after (or before) a value must not touch the
// value's own unescaped text.
TEST(SeriesValues, EscapedTextsOwnTheirBytes) {
  struct Case {
    std::string_view dataType;
    std::string values;
    std::string want;
  };
  // Opens a point and leaves it open after a comma; each case appends its own members and the
  // closing brace.
  const std::string t = R"({"timestamp":")" + at(0) + R"(",)";
  // The raw string keeps the backslash for the JSON reader, which must unescape the name to 101 x
  // characters. That is more than the 27 bytes of the longest value below, so a buffer shared by
  // both would be overwritten completely.
  const std::string longName = R"("\u0078)" + std::string(100, 'x') + R"(":1)";
  const Case cases[] = {
      {"CHANNEL_DATA_TYPE_STRING", "[" + t + R"("value":"0123456789abcdef\n0123456789",)" + longName + "}]",
       "0123456789abcdef\n0123456789"},
      {"CHANNEL_DATA_TYPE_STRING", "[" + t + R"("value":"a\nb","\u0078yz":1}])", "a\nb"},
      {"CHANNEL_DATA_TYPE_STRING", R"([{"\u0078yz":1,"value":"a\nb","timestamp":")" + at(0) + R"("}])", "a\nb"},
      {"CHANNEL_DATA_TYPE_INT_64", "[" + t + R"("value":"\u0031\u0032","\u0078":1}])", "12"},
      {"CHANNEL_DATA_TYPE_UINT_64", "[" + t + R"("value":"\u0031\u0032",)" + longName + "}]", "12"},
      {"CHANNEL_DATA_TYPE_DOUBLE", "[" + t + R"("value":"\u004e\u0061\u004e","\u0078":1}])", "NaN"},
  };
  for (const auto& c : cases) {
    Decoded d = decodeOne(c.dataType, c.values);
    EXPECT_EQ(d.error, "") << c.values;
    EXPECT_EQ(d.cells, std::vector<std::string>{c.want}) << c.values;
  }
}

TEST(SeriesValues, Failures) {
  struct Case {
    std::string_view dataType;
    std::string values;
    std::string_view want;
  };
  // A bare member without braces, for a point that has a timestamp but no value.
  const std::string t = R"("timestamp":")" + at(0) + R"(")";
  // The 64-bit types fail in two stages. An unquoted number is refused while the JSON is read,
  // with a "json unmarshal" text; a quoted one is accepted as text and then fails as a number,
  // with "failed to parse value". Null becomes the empty text at the first stage and so fails at
  // the second, whereas the 32-bit types read it as 0. An unsigned field refuses -0 although its
  // value would fit.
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
  };
  for (const auto& c : cases) {
    Decoded d = decodeOne(c.dataType, c.values);
    // Compares the beginning only, so an error may carry further detail after the expected text.
    EXPECT_TRUE(d.error.starts_with(c.want)) << c.values << "\n  got: " << d.error;
  }
}

TEST(SeriesValues, NullListAndKeyMatching) {
  // A null in place of the list means no points and no error, for plain and bit-field types alike.
  for (std::string_view dataType :
       {"CHANNEL_DATA_TYPE_DOUBLE", "CHANNEL_DATA_TYPE_STRING", "CHANNEL_DATA_TYPE_BIT_FIELD"}) {
    Decoded d = decodeOne(dataType, "null");
    EXPECT_EQ(d.error, "") << dataType;
    EXPECT_EQ(d.cells, std::vector<std::string>{}) << dataType;
  }
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_DOUBLE", "5").error,
            "json unmarshal: cannot unmarshal number into value of type []doubleValue");
  // Go matches member names without regard to case; unknown members are skipped.
  Decoded d =
      decodeOne("CHANNEL_DATA_TYPE_DOUBLE", R"([{"TimeStamp":")" + at(1) + R"(","VALUE":2,"quality":{"x":[1]}}])");
  EXPECT_EQ(d.cells, std::vector<std::string>{"2"});
  EXPECT_EQ(d.times, std::vector<int64_t>{testsupport::instant(1)});
}

TEST(SeriesValues, EnumModesUseTheSeriesOwnLabels) {
  // Labels: 1 IDLE, 2 RUN, 3 first OLD then STOP (the later entry wins); 7 has none.
  const std::string values = points({{0, "1"}, {1, "2"}, {2, "3"}, {3, "7"}});
  // A number without a label falls back to the bare number, so 7 shows as 7 and not as [7].
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Combined).cells,
            (std::vector<std::string>{"[1] IDLE", "[2] RUN", "[3] STOP", "7"}));
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Label).cells,
            (std::vector<std::string>{"IDLE", "RUN", "STOP", "7"}));
  // In this mode the column holds numbers, not texts; the cells look alike only because they are
  // rendered for the comparison.
  EXPECT_EQ(decodeOne("CHANNEL_DATA_TYPE_ENUM", values, EnumMode::Numeric).cells,
            (std::vector<std::string>{"1", "2", "3", "7"}));

  // Two series of one key, each with its own table.
  auto a = Meta().type("CHANNEL_DATA_TYPE_ENUM").run("r1").enums({{"ON", 1}});
  // The same number 1 carries another label here. The key takes its data type from the first
  // series, so a decoder that used that type's table throughout would give ON twice.
  auto b = Meta().type("CHANNEL_DATA_TYPE_ENUM").run("r2").enums({{"AN", 1}});
  SeriesList list;
  list.add(a, points({{0, "1"}})).add(b, points({{1, "1"}}));
  EXPECT_EQ(decodeAll(list, EnumMode::Label).cells, (std::vector<std::string>{"ON", "AN"}));
}

TEST(SeriesValues, BitFieldTakesItsOwnElement) {
  // Element b comes twice, and its first entry puts "values" before "name", so its points are met
  // before it is known whose they are. Both entries must contribute, while the point of a, at
  // instant 0, must not.
  const std::string values = R"([{"name":"a","values":)" + points({{0, "1"}}) + R"(},)" + R"({"values":)" +
                             points({{1, "5"}, {2, "6"}}) + R"(,"name":"b"},)" + R"({"name":"b","values":)" +
                             points({{3, "7"}}) + R"(}])";
  auto meta = Meta().type("CHANNEL_DATA_TYPE_BIT_FIELD");
  SeriesList list;
  list.add(meta, values);
  Decoded d = decodeAll(list, EnumMode::Numeric, "b");
  EXPECT_EQ(d.cells, (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(d.times, (std::vector<int64_t>{testsupport::instant(1), testsupport::instant(2), testsupport::instant(3)}));
}

TEST(SeriesValues, TheLaterPointWinsAtAnEqualInstant) {
  SeriesList list;
  // Decoded in order, the points are 2:1, 0:2, 2:3 and then 0:4, 1:5 from the second series. At
  // instant 2 the value 3 replaces 1 within one series; at instant 0 the value 4 replaces 2 across
  // series. Sorted by instant that leaves 4, 5, 3. A sort that lost the decoding order of equal
  // instants could keep the wrong one.
  list.add(Meta{}, points({{2, "1"}, {0, "2"}, {2, "3"}})).add(Meta{}, points({{0, "4"}, {1, "5"}}));
  Decoded d = decodeAll(list);
  EXPECT_EQ(d.times, (std::vector<int64_t>{testsupport::instant(0), testsupport::instant(1), testsupport::instant(2)}));
  EXPECT_EQ(d.cells, (std::vector<std::string>{"4", "5", "3"}));
}

}  // namespace
}  // namespace kivo
