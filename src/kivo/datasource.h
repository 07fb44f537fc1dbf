// KivoDatasource: the per-datasource instance that every operation works on.
//
// The host binding creates one per datasource settings version through
// NewKivoDatasource and calls QueryData, CheckHealth and CallResource on it
// from many threads at once. Its fields are set once at creation and only
// read afterwards, so the instance itself needs no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/records.h"
#include "kivo/cache/typed_cache.h"
#include "kivo/cache/typed_cache_with_loader.h"
#include "kivo/lookup/channel_search_key.h"

namespace kivo {

inline constexpr std::string_view kPluginId = "kivo-grafana-datasource";

class KivoDatasource;

// A channel name search cache: the channels of one asset per search key.
using ChannelSearchCache = TypedCacheWithLoader<channelSearchKey, std::vector<Channel>, KivoDatasource>;

class KivoDatasource : public grafana::Instance {
 public:
  explicit KivoDatasource(std::shared_ptr<grafana::HttpClient> client);

  base::Result<grafana::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const grafana::QueryDataRequest& req) override;
  base::Result<grafana::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const grafana::CheckHealthRequest& req) override;
  base::Status CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                            grafana::CallResourceResponseSender& sender) override;
  void Dispose() override {}

  const std::shared_ptr<grafana::HttpClient> httpClient;
  // The lookup caches; each locks itself, and each stops its sweeper when
  // the instance goes.
  TypedCache<std::string, std::string> assetsIdSearchCache;  // ID -> itself: the IDs known to exist
  TypedCache<std::string, std::string> assetsNameSearchCache;  // exact name -> first asset ID
  TypedCache<std::string, std::vector<std::string>> assetsRegexSearchCache;
  TypedCache<std::string, std::string> runsIdSearchCache;  // ID -> itself
  TypedCache<std::string, std::vector<std::string>> runsNameSearchCache;  // name and asset IDs -> run IDs
  TypedCache<std::string, std::vector<std::string>> runsRegexSearchCache;
  TypedCache<std::string, Channel> channelsIdSearchCache;
  ChannelSearchCache channelsNameSearchCache;
  ChannelSearchCache channelsRegexSearchCache;
};

base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(const base::Context& ctx,
                                                                   const grafana::DataSourceInstanceSettings& settings);

}  // namespace kivo
