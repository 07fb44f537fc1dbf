/*
 * Builds the frames the tests encode and compare, one function per frame; frameFixtures() pairs
 * each with a lookup name. The builders share helpers that start a frame and turn a literal list
 * into a column, while a few fill columns by row index or in a loop to use the other ways of
 * writing a Field. Nothing is kept between calls, and values come only from literals and row
 * numbers.
 */
#include "tests/frame_fixtures.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

namespace grafana {
namespace {

template <class T>
using Limits = std::numeric_limits<T>;

constexpr double kInf = Limits<double>::infinity();
constexpr double kNaN = Limits<double>::quiet_NaN();
constexpr float kInfF = Limits<float>::infinity();
constexpr float kNaNF = Limits<float>::quiet_NaN();
// Time columns hold nanoseconds since 1970, so whole seconds are multiplied by this.
constexpr int64_t kSecond = 1'000'000'000;

// T has to be named by the caller: a list such as {0, 1700000000123456789, -1} mixes integer types
// and deduction would fail. Nothing here checks that T and the FieldType agree, so change them
// together.
template <class T>
Field plain(std::string name, FieldType type, std::initializer_list<T> values, Labels labels = {}) {
  Field field(std::move(name), type, false, std::move(labels));
  for (const T& v : values) field.append(v);
  return field;
}

// An empty optional becomes a null row rather than being skipped, so {null, 1, 2} gives three rows
// and the columns of a frame stay aligned.
template <class T>
Field nullable(std::string name, FieldType type, std::initializer_list<std::optional<T>> values, Labels labels = {}) {
  Field field(std::move(name), type, true, std::move(labels));
  for (const auto& v : values) {
    if (v)
      field.append(*v);
    else
      field.appendNull();
  }
  return field;
}

Frame named(std::string name, std::string refId) {
  Frame frame;
  frame.name = std::move(name);
  frame.refId = std::move(refId);
  return frame;
}

FrameMeta wideMeta(std::vector<Notice> notices = {}) {
  return FrameMeta{"timeseries-wide", {0, 1}, std::move(notices)};
}

using S = std::string_view;
constexpr auto null = std::nullopt;

// The large values need the full width of their type: 6000000000 does not fit 32 bits, 4000000000
// is above the int32 maximum and 10000000000000000000 is above the int64 maximum.
Frame allTypes() {
  Frame f = named("all types", "A");
  f.fields.push_back(plain<int64_t>("time", FieldType::Time, {0, 1700000000123456789, -1}));
  f.fields.push_back(plain<S>("string", FieldType::String, {"a", "", "ünïcødé ✓"}));
  f.fields.push_back(plain<bool>("bool", FieldType::Bool, {true, false, true}));
  f.fields.push_back(plain<int32_t>("int32", FieldType::Int32, {1, -2, 3}));
  f.fields.push_back(plain<int64_t>("int64", FieldType::Int64, {-4, 5, 6000000000}));
  f.fields.push_back(plain<uint32_t>("uint32", FieldType::UInt32, {7, 0, 4000000000u}));
  f.fields.push_back(plain<uint64_t>("uint64", FieldType::UInt64, {9, 0, 10000000000000000000u}));
  f.fields.push_back(plain<float>("float32", FieldType::Float32, {1.5f, -0.25f, 0.1f}));
  f.fields.push_back(plain<double>("float64", FieldType::Float64, {0.1, -2.5, 1e300}));
  return f;
}

// Ten rows, so that the bitmaps span two bytes; nulls at the start, middle and end.
Frame nullableTypes() {
  Frame f = named("nullable types", "B");
  f.fields.push_back(nullable<int64_t>("time", FieldType::Time, {null, 1, 2, 3, null, 5, 6, 7, 8, null}));
  // Rows 0 and 1 are null and empty: both have no bytes, so only the null marking tells them
  // apart.
  f.fields.push_back(nullable<S>("string", FieldType::String, {null, "", "b", "", null, "", "g", "h", "", null}));
  f.fields.push_back(
      nullable<bool>("bool", FieldType::Bool, {null, true, false, true, null, true, false, true, true, null}));
  f.fields.push_back(nullable<int32_t>("int32", FieldType::Int32, {null, -1, 2, -3, null, 5, -6, 7, -8, null}));
  f.fields.push_back(nullable<int64_t>("int64 nulls at start", FieldType::Int64, {null, null, 2, 3, 4, 5, 6, 7, 8, 9}));
  f.fields.push_back(
      nullable<uint32_t>("uint32 null in the middle", FieldType::UInt32, {0, 1, 2, 3, 4, null, 6, 7, 8, 9}));
  f.fields.push_back(
      nullable<uint64_t>("uint64 null at the end", FieldType::UInt64, {0, 1, 2, 3, 4, 5, 6, 7, 8, null}));
  f.fields.push_back(nullable<float>("float32 all null", FieldType::Float32,
                                     {null, null, null, null, null, null, null, null, null, null}));
  f.fields.push_back(nullable<double>("float64 no nulls", FieldType::Float64, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Row 2 is NaN and is a value; only rows 0, 4 and 9 are null. A reader that treats the two alike
  // fails here.
  f.fields.push_back(
      nullable<double>("float64", FieldType::Float64, {null, 0.5, kNaN, -0.0, null, kInf, -kInf, 7.25, 8, null}));
  return f;
}

Frame strings() {
  Frame f = named("strings", "C");
  std::string longText(1000, 'x');
  longText += "end";
  // The length of 8 is given because a string_view made from the bare literal would end at the
  // NUL. longText ends in other letters than its filling, so a cut tail is visible.
  f.fields.push_back(plain<S>(
      "plain", FieldType::String,
      {"", "x", "", longText, "tab\tquote\"backslash\\newline\n", std::string_view("nul\0byte", 8), "😀 emoji", ""}));
  // Filled by row index out of order, with one cell overwritten, as a builder may.
  Field byIndex("set by index", FieldType::String, true, {{"kind", "sparse"}});
  byIndex.resize(8);
  byIndex.set(5, S("five"));
  byIndex.set(1, S("one"));
  byIndex.set(7, S(""));
  byIndex.set(3, S("three (first)"));
  // The second text is shorter than the first, so row 3 must end as "three" with nothing left of
  // "three (first)".
  byIndex.set(3, S("three"));
  byIndex.set(6, S("six"));
  byIndex.setNull(6);
  f.fields.push_back(std::move(byIndex));
  return f;
}

// NaN differs from itself and -0.0 equals 0.0 under ==, so comparing these columns takes more than
// ==. lowest() is used because min() of a floating type is the smallest positive normal value.
Frame floats() {
  Frame f = named("floats", "D");
  f.fields.push_back(plain<double>("float64", FieldType::Float64,
                                   {kNaN, kInf, -kInf, -0.0, 0.0, Limits<double>::denorm_min(), Limits<double>::max(),
                                    Limits<double>::lowest(), Limits<double>::epsilon()}));
  f.fields.push_back(plain<float>("float32", FieldType::Float32,
                                  {kNaNF, kInfF, -kInfF, -0.0f, 0.0f, Limits<float>::denorm_min(), Limits<float>::max(),
                                   Limits<float>::lowest(), 0.1f}));
  f.fields.push_back(nullable<double>("float64 nullable", FieldType::Float64,
                                      {kNaN, null, -kInf, null, -0.0, 0.0, null, kInf, 1e-310}));
  return f;
}

// 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold: passed through
// one, it comes back as 9007199254740992. The unsigned columns hold 2147483648 (2^31) and
// 9223372036854775808 (2^63), which turn negative if read as signed.
Frame intExtremes() {
  Frame f = named("integer extremes", "E");
  f.fields.push_back(
      plain<int32_t>("int32", FieldType::Int32, {Limits<int32_t>::min(), -1, 0, Limits<int32_t>::max()}));
  f.fields.push_back(
      plain<int64_t>("int64", FieldType::Int64,
                     {Limits<int64_t>::min(), -9007199254740993, 9007199254740993, Limits<int64_t>::max()}));
  f.fields.push_back(plain<uint32_t>("uint32", FieldType::UInt32, {0, 1, 2147483648u, Limits<uint32_t>::max()}));
  f.fields.push_back(plain<uint64_t>("uint64", FieldType::UInt64,
                                     {0, 9007199254740993u, 9223372036854775808u, Limits<uint64_t>::max()}));
  f.fields.push_back(nullable<int64_t>("int64 nullable", FieldType::Int64,
                                       {null, Limits<int64_t>::min(), null, Limits<int64_t>::max()}));
  return f;
}

// Negative instants show whether a reader rounds down or toward zero when it splits off seconds:
// -1 is the last nanosecond before 1970 and belongs to second -1, not to second 0.
Frame times() {
  Frame f = named("times", "F");
  f.fields.push_back(plain<int64_t>(
      "time", FieldType::Time,
      {Limits<int64_t>::min(), -86400 * kSecond - 1, -1, 0, 1, 1700000000123456789, Limits<int64_t>::max()}));
  f.fields.push_back(nullable<int64_t>("end", FieldType::Time,
                                       {-1000 * kSecond, null, -999'999'999, null, 0, null, 4102444800 * kSecond}));
  return f;
}

// With no rows, only the schema is left to compare: names, types, nullability, labels and
// metadata.
Frame zeroRows() {
  Frame f = named("no rows", "G");
  f.fields.push_back(Field("time", FieldType::Time));
  f.fields.push_back(Field("string", FieldType::String, true, {{"asset", "A1"}}));
  f.fields.push_back(Field("bool", FieldType::Bool, false));
  f.fields.push_back(Field("int32", FieldType::Int32, true));
  f.fields.push_back(Field("int64", FieldType::Int64, false));
  f.fields.push_back(Field("uint32", FieldType::UInt32, true));
  f.fields.push_back(Field("uint64", FieldType::UInt64, false));
  f.fields.push_back(Field("float32", FieldType::Float32, true));
  f.fields.push_back(Field("float64", FieldType::Float64, true, {{"data_type", "double"}}));
  f.meta = wideMeta();
  return f;
}

Frame noFields() { return named("no fields", "H"); }

// Fifty columns: time, 24 pairs that are all called "speed", and one with an empty name. Columns
// sharing a name can be told apart only by type, labels or position.
Frame duplicateNames() {
  Frame f = named("duplicate names", "I");
  f.fields.push_back(plain<int64_t>("time", FieldType::Time, {10 * kSecond, 20 * kSecond, 30 * kSecond}));
  for (int i = 0; i < 24; ++i) {
    std::string run = "R";
    run += std::to_string(i);
    f.fields.push_back(nullable<double>("speed", FieldType::Float64, {i * 1.0, null, i + 0.5},
                                        {{"run", run}, {"run_id", "id-" + run}}));
    f.fields.push_back(
        nullable<int32_t>("speed", FieldType::Int32, {null, i, -i}, {{"data_type", "int32"}, {"run", run}}));
  }
  f.fields.push_back(plain<S>("", FieldType::String, {"empty", "field", "name"}));
  return f;
}

Frame metaNotices() {
  Frame f = named("response", "J");
  f.fields.push_back(plain<int64_t>("time", FieldType::Time, {1 * kSecond, 2 * kSecond}));
  Labels labels{{"z_last", "z"}, {"asset", "Pump \"7\" ✓"}, {"empty", ""}, {"a\\b", "back\\slash"}, {"Upper", "case"}};
  f.fields.push_back(nullable<double>("pressure", FieldType::Float64, {1.25, null}, std::move(labels)));
  f.meta = wideMeta({{NoticeSeverity::Info, "plain info"},
                     {NoticeSeverity::Warning,
                      "Channel \"c1\" returned inconsistent data types "
                      "(\"CHANNEL_DATA_TYPE_DOUBLE\" vs \"CHANNEL_DATA_TYPE_FLOAT\")"},
                     {NoticeSeverity::Error, "line one\nline two <&> ünïcødé"},
                     {NoticeSeverity::Warning, ""}});
  return f;
}

// Metadata present but never filled, as when a notice-less check creates it.
Frame emptyMeta() {
  Frame f;
  f.fields.push_back(plain<bool>("flag", FieldType::Bool, {true}));
  f.meta = FrameMeta{};
  return f;
}

// Seventeen rows: the bool bitmaps cross two byte boundaries.
Frame bools() {
  Frame f = named("bools", "K");
  Field pattern("pattern", FieldType::Bool);
  Field sparse("sparse", FieldType::Bool, true);
  for (int i = 0; i < 17; ++i) {
    pattern.append(i % 3 == 0);
    if (i % 4 == 1)
      sparse.appendNull();
    else
      sparse.append(i % 2 == 0);
  }
  f.fields.push_back(std::move(pattern));
  f.fields.push_back(std::move(sparse));
  return f;
}

// A wide series filled the way the frame builder does it: sized first, then
// cells set by row index.
Frame timeseriesWide() {
  constexpr size_t kRows = 1000;
  Frame f = named("response", "A");
  Field time("time", FieldType::Time);
  Field a("speed", FieldType::Float64, true, {{"asset", "A1"}, {"data_type", "double"}, {"run", "R1"}});
  Field b("speed", FieldType::Float64, true, {{"asset", "A1"}, {"data_type", "double"}, {"run", "R2"}});
  Field count("count", FieldType::Int64, true, {{"data_type", "int64"}});
  Field state("state", FieldType::String, true, {{"data_type", "string"}});
  Field on("on", FieldType::Bool, true, {{"data_type", "bool"}});
  for (Field* field : {&time, &a, &b, &count, &state, &on}) field->resize(kRows);
  static const char* const kStates[] = {"idle", "run", "", "fault"};
  for (size_t row = 0; row < kRows; ++row) {
    // The added 0 to 6 nanoseconds keep the times rising but mostly off whole seconds: row 8 is
    // 1700000008 s plus 1 ns, which a reader working in milliseconds loses.
    time.set(row, int64_t(1'700'000'000 + row) * kSecond + int64_t(row % 7));
    if (row % 2 == 0) a.set(row, std::sin(double(row) / 10));
    if (row % 3 == 0) b.set(row, double(row) / 4);
    // The cast comes before the subtraction so that it is done in signed numbers: row 0 gives
    // -5000 and row 71 gives 41.
    if (row % 5 != 4) count.set(row, int64_t(row * row) - 5000);
    if (row % 7 != 3) state.set(row, kStates[row % 4]);
    if (row % 11 != 10) on.set(row, row % 2 == 1);
  }
  // Goes through pointers because a braced list of Field values would copy them. The locals are
  // moved from here on, and the list order is the column order.
  for (Field* field : {&time, &a, &b, &count, &state, &on}) f.fields.push_back(std::move(*field));
  f.meta = wideMeta();
  return f;
}

}  // namespace

// Builds all frames anew on each call, so the caller owns them and may move them out. The test
// datasource picks frames by the names given here, not by Frame::name, and a name it does not find
// adds no frame and no error.
std::vector<FrameFixture> frameFixtures() {
  std::vector<FrameFixture> fixtures;
  fixtures.push_back({"all_types", allTypes()});
  fixtures.push_back({"nullable_types", nullableTypes()});
  fixtures.push_back({"strings", strings()});
  fixtures.push_back({"floats", floats()});
  fixtures.push_back({"int_extremes", intExtremes()});
  fixtures.push_back({"times", times()});
  fixtures.push_back({"zero_rows", zeroRows()});
  fixtures.push_back({"no_fields", noFields()});
  fixtures.push_back({"duplicate_names", duplicateNames()});
  fixtures.push_back({"meta_notices", metaNotices()});
  fixtures.push_back({"empty_meta", emptyMeta()});
  fixtures.push_back({"bools", bools()});
  fixtures.push_back({"timeseries_wide", timeseriesWide()});
  return fixtures;
}

}  // namespace grafana
