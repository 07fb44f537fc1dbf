#include "grafana/instance_manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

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
  base::metrics::Gauge live;
  InstanceManagerOptions options;
  options.instances = &live;
  InstanceManager m(
      [&](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
        ++created;
        return std::make_shared<Counting>(&disposed);
      },
      options);
  base::Context ctx;
  auto a1 = *m.get(ctx, contextFor("a", 1));
  EXPECT_EQ(*m.get(ctx, contextFor("a", 1)), a1);
  EXPECT_NE(*m.get(ctx, contextFor("b", 1)), a1);  // separate datasources, separate instances
  EXPECT_EQ(created, 2);

  auto a2 = *m.get(ctx, contextFor("a", 2));  // settings changed: replaced
  EXPECT_NE(a2, a1);
  EXPECT_EQ(disposed, 0);      // a1 is still held by a call in flight
  EXPECT_EQ(live.value(), 3);  // the gauge counts instances until they are disposed
  a1.reset();
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(live.value(), 2);

  auto cfg = contextFor("a", 2);
  cfg.grafanaConfig["GF_APP_URL"] = "http://x/";
  EXPECT_NE(*m.get(ctx, cfg), a2);  // host config changed: replaced too
}

TEST(InstanceManager, FactoryErrorIsReturned) {
  InstanceManager m(
      [](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
        return base::fail("bad settings");
      });
  auto r = m.get(base::Context(), contextFor("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad settings");
}

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Counts what the factory made and which of it was disposed.
struct Made {
  std::atomic<int> created = 0, disposed = 0;
  InstanceFactory factory() {
    return [this](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
      ++created;
      return std::make_shared<Counting>(&disposed);
    };
  }
};

// Sleeps in small steps until pred holds; false if it never does.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A datasource deleted in Grafana gets no more calls; its instance must not
// live on. The next call of any datasource drops it (or the timer does, if
// it looks first: hence "eventually" for the disposals).
TEST(InstanceManager, IdleInstanceIsDroppedAndDisposedOnceNoCallHoldsIt) {
  Made made;
  std::atomic<int64_t> nanos = 1'000'000'000;
  InstanceManager m(made.factory(), {2h, [&] { return TimePoint(std::chrono::nanoseconds(nanos.load())); }});
  auto advance = [&](std::chrono::nanoseconds d) { nanos += d.count(); };
  auto call = [&](const char* uid) { return *m.get(base::Context(), contextFor(uid, 1)); };

  auto held = call("held");  // a call in flight all along
  call("deleted");
  advance(2h - 1ns);
  call("busy");
  EXPECT_EQ(made.disposed, 0);  // not yet idle long enough
  advance(1ns);
  auto busy = call("busy");
  EXPECT_TRUE(eventually([&] { return made.disposed == 1; }));  // "deleted" went
  EXPECT_EQ(made.created, 3);

  // A held instance counts as used; once let go, it is idle from then on.
  advance(3h);
  EXPECT_EQ(call("busy"), busy);
  const Instance* heldRaw = held.get();
  held.reset();
  advance(2h - 1ns);
  EXPECT_EQ(call("held").get(), heldRaw);
  EXPECT_EQ(made.disposed, 1);

  // Both idle now; a call for a dropped datasource builds it anew.
  advance(2h);
  busy.reset();
  call("other");
  EXPECT_TRUE(eventually([&] { return made.disposed == 3; }));
  EXPECT_EQ(made.created, 4);
  call("deleted");
  EXPECT_EQ(made.created, 5);
}

// Without any call, the timer drops the idle instance; the destructor joins
// the timer (a thread left behind fails the sanitizer builds).
TEST(InstanceManager, TimerDropsIdleInstancesWithoutCalls) {
  Made made;
  {
    InstanceManager m(made.factory(), {10ms});
    auto inst = *m.get(base::Context(), contextFor("a", 1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(made.disposed, 0);  // held by a call
    inst.reset();
    EXPECT_TRUE(eventually([&] { return made.disposed == 1; }));
  }
  EXPECT_EQ(made.created, 1);
}

}  // namespace
}  // namespace grafana
