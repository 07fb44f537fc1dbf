#include "grafana/call_context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend.grpc.pb.h"

namespace grafana {
namespace {

using namespace std::chrono_literals;

// What a handler saw of its call's context.
struct Seen {
  std::optional<base::Clock::time_point> deadline;
  std::optional<base::Error> err;  // when the handler returned
  base::Context ctx;               // kept past the call
};

// A server whose CheckHealth handler takes its call's context and, when told
// to, waits until that context is done (at most 30 s).
class Probe final : public pluginv2::Diagnostics::Service {
 public:
  Probe() {
    grpc::ServerBuilder builder;
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    stub_ = pluginv2::Diagnostics::NewStub(server_->InProcessChannel({}));
  }
  ~Probe() override { server_->Shutdown(); }

  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse*) override {
    CallContext call(watcher_, sc);
    seen_.deadline = call.ctx().deadline();
    seen_.ctx = call.ctx();
    if (waitUntilDone_) {
      started_.set_value();
      call.ctx().waitFor(30s);
    }
    seen_.err = call.ctx().err();
    handled_.set_value();
    return grpc::Status::OK;
  }

  // Makes one call; `during` runs on this thread once the handler waits.
  grpc::Status call(grpc::ClientContext& cc, std::function<void()> during = nullptr) {
    waitUntilDone_ = bool(during);
    std::future<void> started = started_.get_future();
    std::future<grpc::Status> result = std::async(std::launch::async, [&] {
      pluginv2::CheckHealthResponse resp;
      return stub_->CheckHealth(&cc, {}, &resp);
    });
    if (during) {
      started.wait();
      during();
    }
    return result.get();
  }

  // Once the handler has returned: gRPC's own handoffs are invisible to
  // ThreadSanitizer, the promise's are not.
  const Seen& seen() {
    handledFuture_.wait();
    return seen_;
  }

 private:
  CancelWatcher watcher_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> stub_;
  std::atomic<bool> waitUntilDone_ = false;
  std::promise<void> started_;
  std::promise<void> handled_;
  std::shared_future<void> handledFuture_ = handled_.get_future().share();
  Seen seen_;
};

TEST(CallContextTest, TheHostCancellingTheCallCancelsItsContext) {
  Probe probe;
  grpc::ClientContext cc;
  grpc::Status status = probe.call(cc, [&] { cc.TryCancel(); });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The handler may still be finishing after the client saw the cancellation.
  ASSERT_TRUE(probe.seen().ctx.waitFor(30s));
  EXPECT_EQ(probe.seen().ctx.err()->kind(), base::ErrorKind::Cancelled);
}

TEST(CallContextTest, TheContextHasTheCallsDeadlineAndEndsWithTheCall) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> timeout;
  };
  for (const Case& c : {Case{"deadline", 3600s}, Case{"none", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    grpc::ClientContext cc;
    if (c.timeout) cc.set_deadline(std::chrono::system_clock::now() + *c.timeout);
    const auto expected = base::Clock::now() + c.timeout.value_or(0s);
    ASSERT_TRUE(probe.call(cc).ok());
    EXPECT_FALSE(probe.seen().err.has_value());  // not done while the handler ran
    ASSERT_EQ(probe.seen().deadline.has_value(), c.timeout.has_value());
    if (c.timeout) {
      // The same instant on another clock: equal up to the time the call took.
      EXPECT_LT(*probe.seen().deadline - expected, 60s);
      EXPECT_LT(expected - *probe.seen().deadline, 60s);
    }
    // Work the call started must not outlive it.
    EXPECT_TRUE(probe.seen().ctx.done());
  }
}

}  // namespace
}  // namespace grafana
