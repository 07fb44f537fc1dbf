#include "kivo/lookup/lookup_caches.h"

#include <chrono>

#include "grafana/log.h"
#include "kivo/lookup/channel_lookup.h"

namespace kivo {

namespace {

using namespace std::chrono_literals;

constexpr Duration kIdTtl = 10min;
constexpr Duration kSearchMaxTtl = 10min;
constexpr Duration kSearchMinTtl = 5min;
constexpr Duration kSweepInterval = 5min;

template <class V>
TypedCache<std::string, V> idCache() {
  return NewTypedCache<std::string, V>(kIdTtl, kSweepInterval);
}

template <class V>
TypedCache<std::string, V> searchCache() {
  return NewTypedCacheWithRandomTtl<std::string, V>(kSearchMaxTtl, kSearchMinTtl, kSweepInterval);
}

void logLoad(std::string_view message, const std::string& key) { grafana::log::debug(message, {{"key", key}}); }

}  // namespace

LookupCaches::LookupCaches()
    : assetsIdSearchCache(idCache<std::string>()),
      assetsNameSearchCache(searchCache<std::string>()),
      assetsRegexSearchCache(searchCache<std::vector<std::string>>()),
      runsIdSearchCache(idCache<std::string>()),
      runsNameSearchCache(searchCache<std::vector<std::string>>()),
      runsRegexSearchCache(searchCache<std::vector<std::string>>()),
      channelsIdSearchCache(idCache<Channel>()),
      channelsNameSearchCache(searchCache<std::vector<Channel>>(), StringFromChannelSearchKey, getChannelsByNameExact,
                              logLoad),
      channelsRegexSearchCache(searchCache<std::vector<Channel>>(), StringFromChannelSearchKey, getChannelsByNameSearch,
                               logLoad) {}

}  // namespace kivo
