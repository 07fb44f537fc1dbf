/*
 * Runs the four lookups against canned service answers and compares request targets, returned IDs,
 * cache contents and debug records. The two by-ID lookups share one table of cases, run for each
 * row of kByIdLookups, so a case added there covers assets and runs alike. The name lookups have
 * separate tests because they differ in what they cache. An Env holds the caches and counts the
 * requests: cases that must not affect each other get their own, while calls meant to hit the
 * cache share one.
 */
#include "kivo/lookup/asset_run_lookup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo/lookup/lookup_test_support.h"

namespace kivo {
namespace {

using namespace testsupport;
using Ids = std::vector<std::string>;

// getValidAssetsById and getValidRunsById follow one algorithm over
// different caches, endpoints and filters.
struct ByIdLookup {
  std::string name;  // also the message of its log record
  // Both lookups have exactly this signature, so a plain function pointer can hold either.
  base::Result<Ids> (*lookup)(const ServiceCall&, LookupCaches&, std::span<const std::string>);
  // A pointer to member, because the cache itself exists only once a case has built its Env;
  // `env.caches.*l.cache` then picks it.
  TypedCache<std::string, std::string> LookupCaches::*cache;
  std::string path;
  // With C and D missing, the asset row gives `asset_id in ['C','D']`. The run row uses {0} twice
  // because a given string may be a client key or a run ID.
  std::string filter;  // {0}: the quoted missing IDs
  std::string (*page)(const Ids&);
  // The case adds the bracketed list, as in "no runs found with ids: [D E]".
  std::string notFound;
  std::string resultKey;  // of the log record
};

const ByIdLookup kByIdLookups[] = {
    {"getValidAssetsById", getValidAssetsById, &LookupCaches::assetsIdSearchCache, "/api/v1/assets",
     "asset_id in [{0}]", assetsPage, "no assets found with ids: ", "validAssetIds"},
    {"getValidRunsById", getValidRunsById, &LookupCaches::runsIdSearchCache, "/api/v2/runs",
     "client_key in [{0}] || run_id in [{0}]", runsPage, "no runs found with ids: ", "validRunIds"},
};

TEST(ValidIdsLookup, FetchedThenCachedOnlyMissingAsked) {
  struct Case {
    std::string name;
    // `cached` is stored before the call. `onService` is sent back whatever the filter asks for,
    // which is how a case can deliver unrequested or repeated records.
    Ids cached, given, onService;
    std::string askedFor;  // the quoted IDs of the filter; empty: no request
    Ids want;
    // Not empty marks the case as a failure, as does a status other than 200.
    std::string notFound;  // the list of the not-found error
    int status = 200;
  };
  // Traced for "fetched first, then cached": A and B are cached and A, C, B are given, so only C
  // is asked for and the result is C, then A and B. If none of the missing IDs exists the whole
  // call fails, even though the cached A was given too.
  const Case cases[] = {
      {"empty input", {}, {}, {}, "", {}, ""},
      {"all cached: given order and repeats kept", {"A", "B"}, {"B", "A", "B"}, {}, "", {"B", "A", "B"}, ""},
      {"fetched first, then cached", {"A", "B"}, {"A", "C", "B"}, {"C"}, "'C'", {"C", "A", "B"}, ""},
      {"unknown IDs dropped silently", {"A"}, {"C", "A", "D"}, {"C"}, "'C','D'", {"C", "A"}, ""},
      {"none of the missing exists: only they are named", {"A"}, {"A", "D", "E"}, {}, "'D','E'", {}, "[D E]"},
      {"records not asked for, or sent twice, left out", {}, {"C"}, {"X", "C", "C"}, "'C'", {"C"}, ""},
      {"only records not asked for: none found", {}, {"D"}, {"X"}, "'D'", {}, "[D]"},
      {"request error unchanged", {}, {"C"}, {}, "'C'", {}, "", 500},
  };
  for (const ByIdLookup& l : kByIdLookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(l.name + ": " + c.name);
      Env env(c.status == 200 ? answer(l.page(c.onService)) : answer("boom", c.status));
      auto& cache = env.caches.*l.cache;
      for (const auto& id : c.cached) cache.Set(id, id);
      grafana::ScopedLogCapture logs;

      auto got = l.lookup({env.ctx, *env.client, env.pc}, env.caches, c.given);

      Ids wantTargets;
      // The filter is chosen at run time, so fmt can't check it while compiling and needs
      // fmt::runtime.
      if (!c.askedFor.empty())
        wantTargets.push_back(filterTarget(l.path, fmt::format(fmt::runtime(l.filter), c.askedFor)));
      // Compared before success and failure part ways, so failing cases also show which IDs were
      // asked for. An empty list proves that no request went out.
      EXPECT_EQ(env.targets(), wantTargets);
      auto records = logs.withMessage(l.name);
      if (c.status != 200 || !c.notFound.empty()) {
        // ASSERT leaves the whole test, so the remaining cases don't run after a failure here;
        // going on would read an error that isn't there.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.status != 200 ? "API error (status 500): boom" : l.notFound + c.notFound);
        EXPECT_EQ(cache.itemCount(), c.cached.size());  // nothing cached on failure
        EXPECT_TRUE(records.empty());
        continue;
      }
      EXPECT_EQ(value(got), c.want);
      if (wantTargets.empty()) {
        EXPECT_TRUE(records.empty());
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      expectRecordKeys(records[0], {"duration", l.resultKey});
      // The record holds the complete result, cached IDs included, not just the fetched ones.
      EXPECT_EQ(logged(records[0], l.resultKey), nlohmann::json(c.want));
      // Covers seeded and fetched IDs alike: each is its own key and value.
      for (const auto& id : c.want) EXPECT_EQ(cache.Get(id), id);
      EXPECT_FALSE(cache.Get("X"));
    }
  }
}

// The order tells where an answer came from: the service sends C, A, and the first call returns
// that; the second returns A, C, the given order, so it came from the cache.
TEST(ValidIdsLookup, FetchedIdsAnswerTheNextCallFromTheCache) {
  for (const ByIdLookup& l : kByIdLookups) {
    SCOPED_TRACE(l.name);
    Env env(answer(l.page({"C", "A"})));
    EXPECT_EQ(value(l.lookup({env.ctx, *env.client, env.pc}, env.caches, Ids{"A", "C"})), (Ids{"C", "A"}));
    EXPECT_EQ(value(l.lookup({env.ctx, *env.client, env.pc}, env.caches, Ids{"A", "C"})), (Ids{"A", "C"}));
    EXPECT_EQ(env.requests(), 1u);
  }
}

// Traced: two calls with "key-1" send two equal requests, and the call with "r1" sends none,
// because the first answer was stored under the run ID and not under the key.
TEST(GetValidRunsById, ClientKeyResolvesToRunIdAndIsNeverCached) {
  Env env(answer(R"({"runs":[{"runId":"r1","clientKey":"key-1"}],"nextPageToken":""})"));
  EXPECT_EQ(value(getValidRunsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"key-1"})), Ids{"r1"});
  EXPECT_EQ(value(getValidRunsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"key-1"})), Ids{"r1"});
  const auto asked = filterTarget("/api/v2/runs", "client_key in ['key-1'] || run_id in ['key-1']");
  EXPECT_EQ(env.targets(), (Ids{asked, asked}));
  // The run ID it resolved to is cached under itself.
  EXPECT_EQ(value(getValidRunsById({env.ctx, *env.client, env.pc}, env.caches, Ids{"r1"})), Ids{"r1"});
  EXPECT_EQ(env.requests(), 2u);
  EXPECT_FALSE(env.caches.runsIdSearchCache.Get("key-1"));
}

// Both modes search for the same text, so a cache shared between them would show: the regex call
// would get the lone a1 that the exact call left behind. Four calls make two requests.
TEST(GetAssetIdsByName, ExactNameCachesFirstIdRegexCachesAll) {
  Env env(answer(assetsPage({"a1", "a2"})));
  grafana::ScopedLogCapture logs;
  auto byName = [&](bool asRegex) {
    return value(getAssetIdsByName({env.ctx, *env.client, env.pc}, env.caches, "Pump 1", asRegex));
  };

  EXPECT_EQ(byName(false), (Ids{"a1", "a2"}));
  EXPECT_EQ(byName(false), Ids{"a1"});         // the cache keeps only the first
  EXPECT_EQ(byName(true), (Ids{"a1", "a2"}));  // a cache of its own
  EXPECT_EQ(byName(true), (Ids{"a1", "a2"}));

  EXPECT_EQ(env.targets(), (Ids{filterTarget("/api/v1/assets", "name == 'Pump 1'"),
                                filterTarget("/api/v1/assets", "name.matches('Pump 1')")}));
  auto records = logs.withMessage("getAssetIdsByName");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    expectRecordKeys(r, {"duration", "search", "asRegex", "assetIds"});
    EXPECT_EQ(logged(r, "search"), "Pump 1");
    // The exact search also logs both IDs, although its cache keeps one.
    EXPECT_EQ(logged(r, "assetIds"), nlohmann::json(Ids{"a1", "a2"}));
  }
  EXPECT_EQ(logged(records[0], "asRegex"), false);
  EXPECT_EQ(logged(records[1], "asRegex"), true);
}

TEST(GetAssetIdsByName, FailuresAreNotCached) {
  const std::string tooMany =
      "asset regex `P.*` matches too many assets (>1000). Increase regex specificity or use a different selection type";
  struct Case {
    std::string name;
    // The limit applies above 1000, so the cases sit on both sides of it.
    int assets;
    bool asRegex;
    std::string wantError;  // empty: success with every asset
  };
  const Case cases[] = {
      {"regex: exactly 1000", 1000, true, ""},
      {"regex: 1001", 1001, true, tooMany},
      {"exact name: no limit", 1001, false, ""},
      {"regex: nothing", 0, true, "no assets found with name: P.*"},
      {"exact name: nothing", 0, false, "no assets found with name: P.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(answer(assetsPage(numbered("a", c.assets))));
    // The second call shows whether the first outcome was kept: a cached success leaves one
    // request, an error that isn't cached makes two.
    for (int call = 0; call < 2; ++call) {
      auto got = getAssetIdsByName({env.ctx, *env.client, env.pc}, env.caches, "P.*", c.asRegex);
      if (c.wantError.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        // For the exact name with 1001 assets the first call returns 1001 IDs and the second, from
        // the cache, one.
        EXPECT_EQ(got->size(), call == 0 || c.asRegex ? size_t(c.assets) : 1u);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.wantError);
      }
    }
    EXPECT_EQ(env.requests(), c.wantError.empty() ? 1u : 2u);
  }
}

// Four calls make three requests: only the third repeats both the name and the asset list of an
// earlier one in the same mode. Unlike an exact asset name, an exact run name keeps its whole list
// of IDs.
TEST(GetRunIdsByName, CachedPerNameAndAssetList) {
  Env env(answer(runsPage({"r2", "r1"})));
  grafana::ScopedLogCapture logs;
  auto byName = [&](Ids assets, bool asRegex) {
    return value(getRunIdsByName({env.ctx, *env.client, env.pc}, env.caches, assets, "Run 1", asRegex));
  };

  EXPECT_EQ(byName({"a1", "a2"}, false), (Ids{"r2", "r1"}));
  EXPECT_EQ(byName({"a3"}, false), (Ids{"r2", "r1"}));
  EXPECT_EQ(byName({"a1", "a2"}, false), (Ids{"r2", "r1"}));  // cached
  EXPECT_EQ(byName({"a1", "a2"}, true), (Ids{"r2", "r1"}));

  EXPECT_EQ(env.targets(), (Ids{filterTarget("/api/v2/runs", "asset_id in ['a1','a2'] && name == 'Run 1'"),
                                filterTarget("/api/v2/runs", "asset_id in ['a3'] && name == 'Run 1'"),
                                filterTarget("/api/v2/runs", "asset_id in ['a1','a2'] && name.matches('Run 1')")}));
  EXPECT_EQ(env.caches.runsNameSearchCache.itemCount(), 2u);
  EXPECT_EQ(env.caches.runsRegexSearchCache.itemCount(), 1u);

  auto records = logs.withMessage("getRunIdsByName");
  ASSERT_EQ(records.size(), 3u);
  expectRecordKeys(records[0], {"duration", "assetIds", "search", "asRegex", "runIds"});
  EXPECT_EQ(logged(records[0], "assetIds"), nlohmann::json(Ids{"a1", "a2"}));
  EXPECT_EQ(logged(records[0], "runIds"), nlohmann::json(Ids{"r2", "r1"}));
  // The cached third call wrote no record, so the regex call, the fourth, is at index 2.
  EXPECT_EQ(logged(records[2], "asRegex"), true);
}

// Joined by a space, both lists read "a b", and a cache key made that way would give the second
// list the runs of the first. The answers are equal here, so only the request count can tell the
// two apart.
TEST(GetRunIdsByName, AssetListsThatJoinAlikeStayApart) {
  Env env(answer(runsPage({"r1"})));
  for (const Ids& assets : {Ids{"a b"}, Ids{"a", "b"}})
    (void)getRunIdsByName({env.ctx, *env.client, env.pc}, env.caches, assets, "R", false);
  EXPECT_EQ(env.requests(), 2u);
}

TEST(GetRunIdsByName, NothingFound) {
  Env env(answer(runsPage({})));
  auto got = getRunIdsByName({env.ctx, *env.client, env.pc}, env.caches, Ids{"a1", "a2"}, "Run 9", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no runs found with name: Run 9 for assets: [a1 a2]");
  // An empty result is an error and leaves no entry behind, so the same search would ask again.
  EXPECT_EQ(env.caches.runsNameSearchCache.itemCount(), 0u);
}

}  // namespace
}  // namespace kivo
