/*
 * Checks the channel lookups by ID, by name and in parallel against canned service answers. The
 * name lookups are called through GetOrWait of their loading caches, not directly, so their tests
 * also cover the loaders and key texts that the LookupCaches constructor wires up. The parallel
 * tests derive each answer from the asset in the request, which lets them match results to keys
 * and make chosen searches fail.
 */
#include "kivo/lookup/channel_lookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "kivo/lookup/lookup_test_support.h"

namespace kivo {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;
using Channels = std::vector<Channel>;

// The term goes in unescaped, brackets and all, and an empty key still gives "[] " with its
// trailing space. The loading caches store entries under this text, so changing it changes which
// searches share an entry.
TEST(StringFromChannelSearchKey, AssetInBracketsThenTermAsGiven) {
  EXPECT_EQ(StringFromChannelSearchKey({"A1", "Speed"}), "[A1] Speed");
  EXPECT_EQ(StringFromChannelSearchKey({"A1", "wheel [1] speed"}), "[A1] wheel [1] speed");
  EXPECT_EQ(StringFromChannelSearchKey({"", ""}), "[] ");
}

// Traced: A is cached, so A, B, C asks for B and C. The answer X, B, B yields one B, then the
// cached A; C is unknown and silently dropped.
TEST(GetChannelsById, FetchedFirstThenCachedAndLogsEveryAskedId) {
  // "X" was not asked for, and "B" comes twice: neither is planned twice.
  Env env(answer(channelsPage({channel("X"), channel("B"), channel("B")})));
  env.caches.channelsIdSearchCache.Set("A", channel("A"));
  grafana::ScopedLogCapture logs;

  // Empty input neither asks nor logs: the single target and single record checked below belong to
  // the next call.
  EXPECT_EQ(value(getChannelsById({env.ctx, *env.client, env.pc}, env.caches, Ids{})), Channels{});
  EXPECT_EQ(value(getChannelsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"A", "B", "C"})),
            (Channels{channel("B"), channel("A")}));
  EXPECT_EQ(env.targets(), Ids{filterTarget("/api/v3/channels", "channel_id in ['B','C']")});
  auto records = logs.withMessage("getChannelsById");
  ASSERT_EQ(records.size(), 1u);
  expectRecordKeys(records[0], {"duration", "channelIds"});
  // The record lists the IDs as given, including the cached A and the unknown C, whereas the asset
  // and run lookups log their results.
  EXPECT_EQ(logged(records[0], "channelIds"), nlohmann::json(Ids{"A", "B", "C"}));

  // All cached now: the given order, no request, no record.
  EXPECT_EQ(value(getChannelsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"B", "A"})),
            (Channels{channel("B"), channel("A")}));
  EXPECT_EQ(env.requests(), 1u);
  EXPECT_EQ(logs.withMessage("getChannelsById").size(), 1u);
  EXPECT_FALSE(env.caches.channelsIdSearchCache.Get("X"));
}

// The cached A doesn't save the call: D is the only uncached ID and doesn't exist, so the lookup
// fails and names D alone.
TEST(GetChannelsById, NoneOfTheMissingExists) {
  Env env(answer(channelsPage({})));
  env.caches.channelsIdSearchCache.Set("A", channel("A"));
  auto got = getChannelsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"A", "D"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no channels found with ids: [D]");
}

// `name` is also the message of the lookup's log record. The cache is a pointer to member because
// each Env has its own caches.
struct NameLookup {
  std::string name;
  ChannelSearchCache LookupCaches::*cache;
  std::string target;  // for asset "a1" and search term "Sp.*"
};

// Both rows search for the same term but send it differently: the exact lookup as a filter on the
// channel list, the regex lookup as parameters of the search endpoint.
const NameLookup kNameLookups[] = {
    {"getChannelsByNameExact", &LookupCaches::channelsNameSearchCache,
     filterTarget("/api/v3/channels", "asset_id == 'a1' && name == 'Sp.*'")},
    {"getChannelsByNameSearch", &LookupCaches::channelsRegexSearchCache,
     target("/api/v1/channels:search", {{"searchTerm", {"Sp.*"}},
                                        {"assetIds", {"a1"}},
                                        {"isSearchRegexp", {"true"}},
                                        {"isSearchCaseSensitive", {"true"}}})},
};

TEST(ChannelNameLookups, LoadOnceThroughTheirCacheAndLog) {
  for (const NameLookup& l : kNameLookups) {
    SCOPED_TRACE(l.name);
    // Neither name equals "Sp.*", yet the exact lookup must return both: it takes what the service
    // sends and doesn't compare names again. c2 comes first to show that the service's order is
    // kept.
    const Channels found = {channel("c2", "a1", "Speed 2"), channel("c1", "a1", "Speed")};
    Env env(answer(channelsPage(found)));
    grafana::ScopedLogCapture logs;
    auto& cache = env.caches.*l.cache;
    EXPECT_EQ(value(cache.GetOrWait(env.ctx, *env.client, env.pc, {"a1", "Sp.*"})), found);
    EXPECT_EQ(value(cache.GetOrWait(env.ctx, *env.client, env.pc, {"a1", "Sp.*"})), found);
    // One target for two calls: the second was answered from the cache.
    EXPECT_EQ(env.targets(), Ids{l.target});

    auto records = logs.withMessage(l.name);
    ASSERT_EQ(records.size(), 1u);
    expectRecordKeys(records[0], {"duration", "search", "assetId", "noOfChannels", "channelIds"});
    EXPECT_EQ(logged(records[0], "search"), "Sp.*");
    EXPECT_EQ(logged(records[0], "assetId"), "a1");
    EXPECT_EQ(logged(records[0], "noOfChannels"), 2);
    EXPECT_EQ(logged(records[0], "channelIds"), nlohmann::json(Ids{"c2", "c1"}));
  }
}

// No channels is a valid result here, so it is cached and the second call sends nothing. Too many
// is an error, which isn't kept, so the second call asks again.
TEST(ChannelNameLookups, EmptyIsCachedTooManyIsNot) {
  const std::string tooMany =
      "channel regex `Sp.*` matches too many channels (>1000). Increase regex specificity or use a different "
      "selection type";
  struct Case {
    // A reference is enough, since kNameLookups lives as long as the program.
    const NameLookup& lookup;
    int channels;
    std::string wantError;  // empty: success with every channel, cached
  };
  const Case cases[] = {
      {kNameLookups[0], 0, ""}, {kNameLookups[0], 1001, ""},  // an exact name has no limit
      {kNameLookups[1], 0, ""}, {kNameLookups[1], 1000, ""}, {kNameLookups[1], 1001, tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup.name + " " + std::to_string(c.channels));
    Channels found;
    for (const auto& id : numbered("c", c.channels)) found.push_back(channel(id));
    Env env(answer(channelsPage(found)));
    auto& cache = env.caches.*c.lookup.cache;
    for (int call = 0; call < 2; ++call) {
      auto got = cache.GetOrWait(env.ctx, *env.client, env.pc, {"a1", "Sp.*"});
      if (c.wantError.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->size(), found.size());
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.wantError);
      }
    }
    EXPECT_EQ(env.requests(), c.wantError.empty() ? 1u : 2u);
  }
}

// Answers a channel search with one channel "c-<asset>" of the asked asset;
// assets named "bad..." fail with status 500.
void searchAnswer(const httplib::Request& req, httplib::Response& res) {
  // The regex search sends this parameter, while the exact lookup puts the asset into a filter, so
  // this handler suits only channelsRegexSearchCache.
  const std::string asset = req.get_param_value("assetIds");
  if (asset.starts_with("bad")) {
    res.status = 500;
    res.set_content("failed " + asset, "text/plain");
    return;
  }
  res.set_content(channelsPage({channel("c-" + asset, asset)}), "application/json");
}

// Three keys, two of them equal, make two requests and two map entries. No keys at all give an
// empty map and no request.
TEST(ParallelSearchChannels, OneEntryPerDistinctKey) {
  Env env([](const httplib::Request& req, httplib::Response& res, int) { searchAnswer(req, res); });
  auto search = [&](std::vector<channelSearchKey> keys) {
    return parallelSearchChannels({env.ctx, *env.client, env.pc}, keys, 10, env.caches.channelsRegexSearchCache);
  };

  auto none = search({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(env.requests(), 0u);

  auto got = search({{"a1", "x"}, {"a2", "x"}, {"a1", "x"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            (ChannelSearchResults{{{"a1", "x"}, {channel("c-a1", "a1")}}, {{"a2", "x"}, {channel("c-a2", "a2")}}}));
  EXPECT_EQ(env.requests(), 2u);  // the equal keys shared one search
}

TEST(ParallelSearchChannels, RunsAtMostLimitSearchesAtOnce) {
  constexpr int kKeys = 9, kLimit = 3;
  // Shared by the concurrent handler calls and guarded by `mu`: `now` counts the searches being
  // held, `most` is the highest `now` seen and `started` only grows. Declared before `env`, so it
  // outlives the handler that refers to it.
  struct {
    std::mutex mu;
    std::condition_variable changed;
    int now = 0, most = 0, started = 0;
  } flight;
  // Each search is held until `kLimit` run together, and then a little
  // longer, so that searches beyond the limit would show; it goes at once
  // when no more are to come.
  Env env([&](const httplib::Request& req, httplib::Response& res, int) {
    {
      std::unique_lock lock(flight.mu);
      ++flight.started;
      flight.most = std::max(flight.most, ++flight.now);
      flight.changed.notify_all();
      auto allStarted = [&] { return flight.started == kKeys; };
      // The first two searches wait here for a third. If fewer than three ever run together, the
      // timeout lets them go and the check of `most` fails, instead of the test hanging.
      flight.changed.wait_for(lock, 10s, [&] { return flight.now >= kLimit || allStarted(); });
      // The wait gives up the lock, so a fourth search let through in this time would raise `most`
      // to 4.
      flight.changed.wait_for(lock, 100ms, allStarted);
      --flight.now;
    }
    // Answered after the lock is released, so writing a response doesn't hold up the other
    // searches.
    searchAnswer(req, res);
  });
  std::vector<channelSearchKey> keys;
  for (const auto& asset : numbered("a", kKeys)) keys.push_back({asset, "x"});

  auto got = parallelSearchChannels({env.ctx, *env.client, env.pc}, keys, kLimit, env.caches.channelsRegexSearchCache);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), size_t(kKeys));
  std::lock_guard lock(flight.mu);
  // Equality checks both directions: the limit is never exceeded, and three searches really do
  // overlap.
  EXPECT_EQ(flight.most, kLimit);
}

// The error is that of bad1, not of the later bad2, and four requests show that neither failure
// stopped the rest.
TEST(ParallelSearchChannels, FirstErrorNoMapAndTheRestStillSearch) {
  Env env([](const httplib::Request& req, httplib::Response& res, int) { searchAnswer(req, res); });
  const std::vector<channelSearchKey> keys = {{"a1", "x"}, {"bad1", "x"}, {"bad2", "x"}, {"a2", "x"}};
  // One at a time, so that "first" is well defined.
  auto got = parallelSearchChannels({env.ctx, *env.client, env.pc}, keys, 1, env.caches.channelsRegexSearchCache);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "API error (status 500): failed bad1");
  EXPECT_EQ(env.requests(), 4u);
  // Looked up by the text form of the key. a2 comes after both failures, so its entry proves that
  // later searches still fill the cache.
  EXPECT_TRUE(env.caches.channelsRegexSearchCache.Get("[a2] x"));
}

}  // namespace
}  // namespace kivo
