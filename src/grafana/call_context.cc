/*
 * Ties a context to one gRPC call by polling. CallContext builds the context from the call's
 * deadline and hands its cancel function to the shared watcher, whose thread calls it at most
 * once, when the call reads as cancelled. The entry list and the stop flag are shared between
 * threads and are touched only under mu_.
 */
#include "grafana/call_context.h"

#include <chrono>
#include <iterator>
#include <tuple>
#include <utility>

#include <grpcpp/server_context.h>

namespace grafana {

namespace {
// A call without a deadline has one far in the future (gRPC's "infinite").
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);
constexpr auto kWatchInterval = std::chrono::milliseconds(10);
}  // namespace

CancelWatcher::CancelWatcher() : thread_([this] { run(); }) {}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

CancelWatcher::Handle CancelWatcher::add(grpc::ServerContext* call, base::Context::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  entries_.push_back({call, std::move(cancel)});
  cv_.notify_all();
  // A list keeps this iterator valid while other calls come and go.
  return std::prev(entries_.end());
}

void CancelWatcher::remove(Handle handle) {
  std::lock_guard lock(mu_);
  entries_.erase(handle);
}

void CancelWatcher::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock, [&] { return stop_ || !entries_.empty(); });
      continue;
    }
    // The cancel functions run with mu_ held, so they must not call add or remove.
    for (auto& e : entries_)
      if (e.cancel && e.call->IsCancelled()) std::exchange(e.cancel, nullptr)();
    cv_.wait_for(lock, kWatchInterval);
  }
}

CallContext::CallContext(CancelWatcher& watcher, grpc::ServerContext* call) : watcher_(watcher) {
  const auto deadline = call->deadline();
  const auto now = std::chrono::system_clock::now();
  if (deadline < now + kNoDeadline) {
    std::tie(ctx_, cancel_) = base::Context::withTimeout(
        base::Context::background(), std::chrono::duration_cast<base::Clock::duration>(deadline - now));
  } else {
    std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
  }
  handle_ = watcher_.add(call, cancel_);
}

CallContext::~CallContext() {
  // Once remove returns, run can no longer reach the call pointer, since it reads entries only
  // under the same mutex.
  watcher_.remove(handle_);
  cancel_();
}

}  // namespace grafana
