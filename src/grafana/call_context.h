// The base::Context of one gRPC call: done when the host abandons the call,
// bounded by the call's deadline when it has one.
//
// gRPC's synchronous server API has no cancellation callback, so a
// CancelWatcher thread looks at the calls in flight (every 10 ms while there
// are any, asleep otherwise) and cancels the contexts of those the host has
// cancelled. Threading: one CancelWatcher serves every handler thread and
// must outlive the CallContexts registered with it; a CallContext lives on
// its handler's stack for the duration of the call. Nothing here fails.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace grafana {

class CancelWatcher {
 public:
  struct Entry {
    grpc::ServerContext* call;
    base::Context::CancelFunc cancel;  // empty once called
  };
  using Handle = std::list<Entry>::iterator;

  CancelWatcher();
  ~CancelWatcher();  // joins the watching thread
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  Handle add(grpc::ServerContext* call, base::Context::CancelFunc cancel);
  void remove(Handle handle);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::list<Entry> entries_;
  std::thread thread_;  // last: starts once the members above exist
};

class CallContext {
 public:
  CallContext(CancelWatcher& watcher, grpc::ServerContext* call);
  ~CallContext();  // cancels the context: nothing of the call outlives it
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  CancelWatcher& watcher_;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  CancelWatcher::Handle handle_;
};

}  // namespace grafana
