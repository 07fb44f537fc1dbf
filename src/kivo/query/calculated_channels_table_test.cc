/*
 * Builds a table with a repeated key and merges another into it, checking which value survives and
 * that iteration stays in key order.
 */
#include "kivo/query/calculated_channels_table.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Texts = std::vector<std::string>;

TEST(CalculatedChannelTable, LaterEntriesReplaceEqualKeys) {
  auto entry = [](std::string key, std::string name) {
    return CalculatedChannelTable::Entry{std::move(key), calculatedChannelKey{std::move(name), {}}};
  };
  CalculatedChannelTable table({entry("k2", "first"), entry("k1", "one"), entry("k2", "second")});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("k2")->channelName, "second");
  // A mere prefix of the stored keys is no match.
  EXPECT_EQ(table.find("k"), nullptr);

  // The merged table is given unsorted and shares k1, whose value must become "later".
  table.merge(CalculatedChannelTable({entry("k3", "three"), entry("k1", "later")}));
  Texts order;
  for (const auto& [key, value] : table) order.push_back(key + "=" + value.channelName);
  EXPECT_EQ(order, (Texts{"k1=later", "k2=second", "k3=three"}));
}

}  // namespace
}  // namespace kivo
