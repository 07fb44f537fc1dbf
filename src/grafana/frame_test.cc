/*
 * Exercises column storage from packed bits up to typed, nullable fields. The bitmap is compared
 * byte by byte, the fixed-width column against a std::vector driven through the same steps, and
 * fields through their typed getters, null counts and raw bits. Several tests carry one object
 * through appends, resizes and overwrites, so an expectation depends on the calls before it and a
 * step cannot be moved alone.
 */
#include "grafana/frame.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace grafana {
namespace {

// Copies into a vector because std::span has no equality operator; the comparison then also checks
// how many bytes are in use.
std::vector<uint8_t> bytesOf(const BitVector& bits) { return {bits.bytes().begin(), bits.bytes().end()}; }

TEST(BitVectorTest, PacksLeastSignificantBitFirstAndKeepsTheTailZero) {
  BitVector bits;
  for (bool b : {true, false, true, true, false, false, false, false, true}) bits.pushBack(b);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x0D, 0x01}));
  EXPECT_EQ(bits.countZeros(), 5u);

  bits.resize(12, true);  // fills from the middle of the last byte
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x0D, 0x0F}));
  bits.resize(3);  // truncating clears the bits past the end
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x05}));
  // Bit 3 was one before the cut to 3 bits, so it must come back as zero: only bits 0 and 2 remain
  // set, leaving 7 zeros of 9.
  bits.resize(9);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x05, 0x00}));
  EXPECT_EQ(bits.countZeros(), 7u);
  bits.set(8, true);
  bits.set(0, false);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x04, 0x01}));
}

// Small columns live in malloc'ed memory, large ones in mapped pages that
// grow in place. Whichever holds them, values survive growth, and rows that
// resize() adds read as zero even where earlier values were written.
TEST(FixedColumnTest, KeepsValuesAndZerosNewRowsAcrossGrowthShrinkAndCopy) {
  constexpr size_t kLarge = 600'000;  // 4.8 MB of doubles: mapped
  using Column = FixedColumn<double>;
  using Want = std::vector<double>;
  // The value comes from want's size before either container's row is added to want, so both get
  // the same one. The added 0.5 keeps it from being zero, so a stale value cannot pass for a
  // cleared row.
  auto push = [](size_t n) {
    return [n](Column& c, Want& want) {
      for (size_t i = 0; i < n; ++i) {
        c.pushBack(double(want.size()) + 0.5);
        want.push_back(double(want.size()) + 0.5);
      }
    };
  };
  auto resize = [](size_t n) {
    return [n](Column& c, Want& want) {
      c.resize(n);
      want.resize(n);
    };
  };
  auto reserve = [](size_t n) { return [n](Column& c, Want&) { c.reserve(n); }; };
  auto setEvery = [](size_t stride) {
    return [stride](Column& c, Want& want) {
      for (size_t i = 0; i < want.size(); i += stride) {
        c.set(i, -double(i));
        want[i] = -double(i);
      }
    };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(Column&, Want&)>> steps;
  };
  // Each shrink leaves old values beyond the new size. In the first case rows 10 to 99 held 10.5
  // to 99.5 and must read zero after growing back; in the last, written rows from 5 up must be
  // cleared along with the rows added past kLarge.
  const Case cases[] = {
      {"small shrink, then grow", {push(100), resize(10), resize(100)}},
      {"reserved, then grown", {reserve(100), push(3), resize(50)}},
      {"appended past the mapping size", {push(kLarge), resize(1000), resize(kLarge), push(kLarge)}},
      {"grown large, then appended", {resize(kLarge), setEvery(7), push(kLarge), resize(kLarge / 2), resize(kLarge)}},
      {"written into mapped rows, shrunk, grown", {resize(kLarge), setEvery(3), resize(5), resize(2 * kLarge)}},
  };
  for (const Case& c : cases) {
    Column column;
    Want want;
    for (const auto& step : c.steps) step(column, want);
    // Must stop the test on a mismatch: std::equal below reads want.size() values from the column
    // without checking its length.
    ASSERT_EQ(column.size(), want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), column.data().begin())) << c.name;

    Column copy = column;
    // No case leaves 42 in row 0, so a copy sharing the column's buffer would show up here.
    column.set(0, 42);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), copy.data().begin())) << c.name << ": copy";
    Column moved = std::move(copy);
    EXPECT_EQ(copy.size(), 0u) << c.name;
    EXPECT_EQ(moved.size(), want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), moved.data().begin())) << c.name << ": moved";
  }
}

TEST(FieldTest, NullableColumnTracksNullsByRow) {
  Field field("v", FieldType::Float64, true);
  field.append(1.5);
  field.appendNull();
  field.append(2.5);
  EXPECT_EQ(field.size(), 3u);
  EXPECT_EQ(field.nullCount(), 1u);
  EXPECT_TRUE(field.isNull(1));

  // One null among 3 rows plus 7 new ones makes 8. Filling row 9 and clearing row 0 then cancel
  // out.
  field.resize(10);  // grows with nulls
  EXPECT_EQ(field.nullCount(), 8u);
  field.set(9, 4.0);
  field.setNull(0);
  EXPECT_EQ(field.nullCount(), 8u);
  EXPECT_TRUE(field.isNull(0));
  EXPECT_EQ(field.get<double>(0), 0.0);  // a null reads as zero
  EXPECT_EQ(field.get<double>(9), 4.0);
  // Only rows 2 and 9 are present: bit 2 of the first byte and bit 1 of the second.
  EXPECT_EQ(field.validity().bytes()[0], 0x04);
  EXPECT_EQ(field.validity().bytes()[1], 0x02);

  field.resize(2);
  EXPECT_EQ(field.size(), 2u);
  EXPECT_EQ(field.nullCount(), 2u);
}

TEST(FieldTest, NonNullableColumnGrowsWithZeroAndRejectsNulls) {
  Field time("time", FieldType::Time);
  time.resize(2);
  time.set(1, int64_t{-5});
  EXPECT_EQ(time.get<int64_t>(0), 0);
  EXPECT_EQ(time.get<int64_t>(1), -5);
  EXPECT_EQ(time.nullCount(), 0u);
  EXPECT_FALSE(time.isNull(0));
  EXPECT_TRUE(time.validity().bytes().empty());
  EXPECT_THROW(time.appendNull(), std::logic_error);
  EXPECT_THROW(time.setNull(0), std::logic_error);
}

TEST(FieldTest, ValueOfAnotherTypeIsRejected) {
  Field field("v", FieldType::Float32);
  EXPECT_THROW(field.append(1.0), std::bad_variant_access);  // double, not float
  EXPECT_THROW(field.append("x"), std::bad_variant_access);
  EXPECT_THROW(Field("b", FieldType::Bool).append(int32_t{1}), std::bad_variant_access);
  // append looks up the column before it stores anything, so the throw leaves the field unchanged.
  EXPECT_EQ(field.size(), 0u);
}

TEST(FieldTest, StringsCanBeSetInAnyOrderAndOverwritten) {
  Field field("s", FieldType::String, true);
  field.append("first");
  field.resize(5);
  field.set(3, std::string("three"));
  field.set(1, "one");
  field.set(3, std::string_view("THREE"));
  field.set(4, "");
  field.setNull(1);
  EXPECT_EQ(field.get<std::string_view>(0), "first");
  EXPECT_EQ(field.get<std::string_view>(1), "");
  EXPECT_EQ(field.get<std::string_view>(3), "THREE");
  EXPECT_TRUE(field.isNull(2));
  EXPECT_FALSE(field.isNull(4));  // empty text, not null
  // Row 1 was cleared and row 2 never filled.
  EXPECT_EQ(field.nullCount(), 2u);
}

TEST(FieldTest, BoolsAreBitPacked) {
  Field field("b", FieldType::Bool);
  for (int i = 0; i < 10; ++i) field.append(i % 3 == 0);
  field.set(1, true);
  const auto& bits = std::get<BitVector>(field.values());
  // Rows 0, 3 and 6 come from the loop and row 1 from set; row 9 is bit 1 of the next byte.
  EXPECT_EQ(bits.bytes()[0], 0b01001011);
  EXPECT_EQ(bits.bytes()[1], 0b10);
  EXPECT_TRUE(field.get<bool>(9));
}

}  // namespace
}  // namespace grafana
