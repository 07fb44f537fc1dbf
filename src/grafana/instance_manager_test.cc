#include "grafana/instance_manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace grafana {
namespace {

struct Counting : Instance {
  std::atomic<int>* disposed;
  explicit Counting(std::atomic<int>* d) : disposed(d) {}
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest&) override { return {}; }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override { return {}; }
  base::Status CallResource(const base::Context&, const CallResourceRequest&, CallResourceResponseSender&) override {
    return {};
  }
  void Dispose() override { ++*disposed; }
};

PluginContext contextFor(std::string uid, int64_t updated) {
  PluginContext pc;
  DataSourceInstanceSettings s;
  s.uid = std::move(uid);
  s.lastUpdatedMs = updated;
  pc.dataSourceInstanceSettings = s;
  return pc;
}

TEST(InstanceManager, OnePerSettingsVersionDisposedAfterLastCall) {
  std::atomic<int> created = 0, disposed = 0;
  InstanceManager m([&](const base::Context&, const DataSourceInstanceSettings&)
                        -> base::Result<std::shared_ptr<Instance>> {
    ++created;
    return std::make_shared<Counting>(&disposed);
  });
  base::Context ctx;
  auto a1 = *m.get(ctx, contextFor("a", 1));
  EXPECT_EQ(*m.get(ctx, contextFor("a", 1)), a1);
  EXPECT_NE(*m.get(ctx, contextFor("b", 1)), a1);  // separate datasources, separate instances
  EXPECT_EQ(created, 2);

  auto a2 = *m.get(ctx, contextFor("a", 2));  // settings changed: replaced
  EXPECT_NE(a2, a1);
  EXPECT_EQ(disposed, 0);  // a1 is still held by a call in flight
  a1.reset();
  EXPECT_EQ(disposed, 1);

  auto cfg = contextFor("a", 2);
  cfg.grafanaConfig["GF_APP_URL"] = "http://x/";
  EXPECT_NE(*m.get(ctx, cfg), a2);  // host config changed: replaced too
}

TEST(InstanceManager, FactoryErrorIsReturned) {
  InstanceManager m([](const base::Context&, const DataSourceInstanceSettings&)
                        -> base::Result<std::shared_ptr<Instance>> { return base::fail("bad settings"); });
  auto r = m.get(base::Context(), contextFor("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad settings");
}

}  // namespace
}  // namespace grafana
