/*
 * Checks that generated datasets are reproducible, that dumping and loading agree, that the large
 * dataset holds the variety a client has to cope with, and that the loader refuses inconsistent
 * documents. Whole datasets are compared through their dumps.
 */
#include "dataset.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset_json.h"

namespace kivo::sim {
namespace {

const Nanos kEpoch = *parseRfc3339(kDefaultEpoch);

TEST(DatasetTest, IsDeterministicAndSurvivesAFileRoundTrip) {
  const Dataset a = generateDataset(DatasetSize::Small, 5, kEpoch);
  const std::string dumped = dumpDataset(a);
  EXPECT_EQ(dumpDataset(generateDataset(DatasetSize::Small, 5, kEpoch)), dumped);
  // Without this, a generator that ignored its seed would pass the check above.
  EXPECT_NE(dumpDataset(generateDataset(DatasetSize::Small, 6, kEpoch)), dumped);

  auto loaded = loadDataset(dumped);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(dumpDataset(*loaded), dumped);
  // Goes through the index that loadDataset built, and guards the dereference below. It needs at
  // least eight channels in the small dataset.
  ASSERT_NE(loaded->channel(a.channels[7].channelId), nullptr);
  EXPECT_EQ(loaded->channel(a.channels[7].channelId)->signal.base, a.channels[7].signal.base);
}

TEST(DatasetTest, CoversWhatTheClientMustHandle) {
  const Dataset d = generateDataset(DatasetSize::Large, 1, kEpoch);
  EXPECT_GE(d.assets.size(), 100u);
  EXPECT_GE(d.channels.size(), 1000u);
  std::set<DataType> types;
  std::set<std::string> namesOfFirstAsset, namesOfLastAsset;
  for (const Channel& c : d.channels) {
    // A set keeps distinct values, so reaching the size of kAllDataTypes means that each type
    // occurs at least once.
    types.insert(c.dataType);
    if (c.assetId == d.assets.front().assetId) namesOfFirstAsset.insert(c.name);
    if (c.assetId == d.assets.back().assetId) namesOfLastAsset.insert(c.name);
  }
  EXPECT_EQ(types.size(), std::size(kAllDataTypes));
  EXPECT_EQ(namesOfFirstAsset, namesOfLastAsset);  // names repeat across assets
  bool ongoing = false, withoutRun = false, severalAssets = false;
  // Inside a TEST body the plain name Run would find testing::Test::Run, so the struct needs its
  // qualified name.
  for (const kivo::sim::Run& r : d.runs) ongoing = ongoing || !r.stop;
  for (const Annotation& n : d.annotations) {
    withoutRun = withoutRun || n.runId.empty();
    severalAssets = severalAssets || n.assetIds.size() > 1;
  }
  EXPECT_TRUE(ongoing && withoutRun && severalAssets);
}

TEST(DatasetTest, RefusesInconsistentFiles) {
  using nlohmann::json;
  const json asset = {{"assetId", "a"}, {"name", "A"}};
  // Each document is paired with a fragment of the error it must cause. The documents are
  // otherwise valid where it matters: the run starting "soon" has a known asset, so only its time
  // can fail.
  const std::pair<json, std::string_view> cases[] = {
      {{{"assets", {asset, asset}}}, "duplicate asset id 'a'"},
      {{{"runs", {{{"runId", "r"}, {"assetId", "nope"}, {"startTime", "2024-01-01T00:00:00Z"}}}}}, "unknown asset"},
      {{{"assets", {asset}}, {"runs", {{{"runId", "r"}, {"assetId", "a"}, {"startTime", "soon"}}}}}, "startTime"},
      {{{"assets", {asset}}, {"channels", {{{"channelId", "c"}, {"assetId", "a"}, {"dataType", "DOUBLE"}}}}},
       "unknown data type"},
      {json::array(), "must be a JSON object"},
  };
  for (const auto& [doc, why] : cases) {
    auto d = loadDataset(doc.dump());
    ASSERT_FALSE(d.has_value()) << doc.dump();
    EXPECT_NE(d.error().find(why), std::string::npos) << d.error();
  }
  // Text that is not JSON fails in the parser; the wording is the library's, so only the refusal
  // is checked.
  EXPECT_FALSE(loadDataset("{").has_value());
}

}  // namespace
}  // namespace kivo::sim
