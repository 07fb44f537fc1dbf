#include "grafana/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "backend.grpc.pb.h"
#include "grafana/convert.h"
#include "grafana/instance_manager.h"
#include "grafana/log.h"
#include "plugin.grpc.pb.h"

namespace grafana {

namespace {

constexpr char kNotAPluginMessage[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// gRPC's own diagnostics go through our logger, never to stdout.
void grpcLog(gpr_log_func_args* args) {
  std::string msg = args->message ? args->message : "";
  if (args->severity == GPR_LOG_SEVERITY_ERROR)
    log::error(msg, {{"source", "grpc"}});
  else
    log::debug(msg, {{"source", "grpc"}});
}

// Cancels the base::Context of an RPC when the host abandons it. The sync
// API has no cancellation callback, so one thread watches the calls in flight.
class CancelWatcher {
 public:
  struct Entry {
    grpc::ServerContext* sc;
    base::Context::CancelFunc cancel;
  };
  using Handle = std::list<Entry>::iterator;

  CancelWatcher() : thread_([this] { run(); }) {}
  ~CancelWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Handle add(grpc::ServerContext* sc, base::Context::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    entries_.push_back({sc, std::move(cancel)});
    cv_.notify_all();
    return std::prev(entries_.end());
  }
  void remove(Handle h) {
    std::lock_guard lock(mu_);
    entries_.erase(h);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock, [&] { return stop_ || !entries_.empty(); });
        continue;
      }
      for (auto& e : entries_)
        if (e.cancel && e.sc->IsCancelled()) std::exchange(e.cancel, nullptr)();
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::list<Entry> entries_;
  std::thread thread_;
};

// The base::Context of one RPC: cancelled when the host cancels the call,
// bounded by the call's deadline when it has one.
class CallContext {
 public:
  CallContext(CancelWatcher& w, grpc::ServerContext* sc) : watcher_(w) {
    auto deadline = sc->deadline();
    auto now = std::chrono::system_clock::now();
    if (deadline < now + std::chrono::hours(24 * 365)) {
      std::tie(ctx_, cancel_) =
          base::Context::withTimeout(base::Context::background(), std::chrono::duration_cast<base::Clock::duration>(deadline - now));
    } else {
      std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
    }
    handle_ = watcher_.add(sc, cancel_);
  }
  ~CallContext() {
    watcher_.remove(handle_);
    cancel_();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  CancelWatcher& watcher_;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  CancelWatcher::Handle handle_;
};

// No exception may reach gRPC: each handler runs inside this.
template <class F>
grpc::Status guarded(std::string_view method, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error("unexpected failure", {{"method", method}, {"error", e.what()}});
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("internal error: {}", e.what()));
  } catch (...) {
    log::error("unexpected failure", {{"method", method}, {"error", "unknown"}});
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
}

struct Shared {
  InstanceManager instances;
  CancelWatcher watcher;
  int shutdownFd;  // eventfd the main thread waits on
  std::atomic<bool> stopping{false};
};

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(Shared& s) : s_(s) {}
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return guarded("QueryData", [&] {
      CallContext call(s_.watcher, sc);
      QueryDataRequest r = fromProto(*req);
      auto inst = s_.instances.get(call.ctx(), r.pluginContext);
      if (!inst) return grpc::Status(grpc::StatusCode::UNKNOWN, inst.error().text());
      auto out = (*inst)->QueryData(call.ctx(), r);
      if (!out) return grpc::Status(grpc::StatusCode::UNKNOWN, out.error().text());
      toProto(*out, *resp);
      return grpc::Status::OK;
    });
  }

 private:
  Shared& s_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(Shared& s) : s_(s) {}
  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    return guarded("CheckHealth", [&] {
      CallContext call(s_.watcher, sc);
      CheckHealthRequest r = fromProto(*req);
      auto inst = s_.instances.get(call.ctx(), r.pluginContext);
      if (!inst) {
        resp->set_status(pluginv2::CheckHealthResponse::ERROR);
        resp->set_message(inst.error().text());
        return grpc::Status::OK;
      }
      auto out = (*inst)->CheckHealth(call.ctx(), r);
      if (!out) return grpc::Status(grpc::StatusCode::UNKNOWN, out.error().text());
      resp->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(out->status));
      resp->set_message(out->message);
      resp->set_jsondetails(out->jsonDetails);
      return grpc::Status::OK;
    });
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    resp->mutable_metrics()->set_prometheus("");
    return grpc::Status::OK;
  }

 private:
  Shared& s_;
};

class StreamSender final : public CallResourceResponseSender {
 public:
  explicit StreamSender(grpc::ServerWriter<pluginv2::CallResourceResponse>* w) : w_(w) {}
  base::Status send(const CallResourceResponse& r) override {
    pluginv2::CallResourceResponse msg;
    toProto(r, msg);
    if (!w_->Write(msg)) return base::fail("error sending resource response: stream closed");
    return {};
  }

 private:
  grpc::ServerWriter<pluginv2::CallResourceResponse>* w_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(Shared& s) : s_(s) {}
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return guarded("CallResource", [&] {
      CallContext call(s_.watcher, sc);
      CallResourceRequest r = fromProto(*req);
      auto inst = s_.instances.get(call.ctx(), r.pluginContext);
      if (!inst) return grpc::Status(grpc::StatusCode::UNKNOWN, inst.error().text());
      StreamSender sender(writer);
      auto st = (*inst)->CallResource(call.ctx(), r, sender);
      if (!st) return grpc::Status(grpc::StatusCode::UNKNOWN, st.error().text());
      return grpc::Status::OK;
    });
  }

 private:
  Shared& s_;
};

void requestStop(Shared& s) {
  s.stopping = true;
  uint64_t one = 1;
  (void)!::write(s.shutdownFd, &one, sizeof one);
}

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(Shared& s) : s_(s) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    requestStop(s_);
    return grpc::Status::OK;
  }

 private:
  Shared& s_;
};

// The host opens this stream to forward redirected output; we send none and
// keep it open until the call or the process ends.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(Shared& s) : s_(s) {}
  grpc::Status StreamStdio(grpc::ServerContext* sc, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>*) override {
    while (!s_.stopping && !sc->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return grpc::Status::OK;
  }

 private:
  Shared& s_;
};

std::string socketPath() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (!dir || !*dir) dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/plugin{}", dir, rd() % 1'000'000'000u);
    if (::access(path.c_str(), F_OK) != 0) return path;
  }
  return fmt::format("{}/plugin{}", dir, ::getpid());
}

bool versionOffered() {
  const char* v = std::getenv("PLUGIN_PROTOCOL_VERSIONS");
  if (!v || !*v) return true;  // legacy hosts send none
  std::string_view list = v;
  for (size_t pos = 0; pos <= list.size();) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    if (list.substr(pos, comma - pos) == "2") return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

int serve(std::string_view pluginId, InstanceFactory factory) {
  const char* cookie = std::getenv("grafana_plugin_type");
  if (!cookie || std::string_view(cookie) != "datasource") {
    writeAll(STDERR_FILENO, kNotAPluginMessage);
    return 1;
  }
  if (!versionOffered()) {
    log::error(fmt::format("Incompatible versions: the host offers {}, the plugin speaks 2",
                           std::getenv("PLUGIN_PROTOCOL_VERSIONS")));
    return 1;
  }
  // Stop with the host if it dies without stopping us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  gpr_set_log_function(&grpcLog);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);

  // The host's Ctrl-C reaches our process group too: the host stops us itself.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken through a signalfd; block it before any thread starts.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  int sigFd = signalfd(-1, &term, SFD_CLOEXEC);
  int evFd = eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || evFd < 0) {
    log::error("error creating signal descriptors");
    return 1;
  }

  int code = 0;
  std::string path = socketPath();
  {
    Shared shared{InstanceManager(std::move(factory)), {}, evFd};
    DataService data(shared);
    DiagnosticsService diagnostics(shared);
    ResourceService resource(shared);
    ControllerService controller(shared);
    StdioService stdio(shared);

    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&data);
    builder.RegisterService(&diagnostics);
    builder.RegisterService(&resource);
    builder.RegisterService(&controller);
    builder.RegisterService(&stdio);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      log::error(fmt::format("error serving plugin {}: cannot listen on {}", pluginId, path));
      code = 1;
    } else {
      server->GetHealthCheckService()->SetServingStatus("plugin", true);
      writeAll(STDOUT_FILENO, fmt::format("1|2|unix|{}|grpc\n", path));

      pollfd fds[2] = {{sigFd, POLLIN, 0}, {evFd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      shared.stopping = true;
      // A hard stop, as go-plugin does: calls still running are cancelled.
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
      server->Wait();
    }
  }
  ::unlink(path.c_str());
  ::close(sigFd);
  ::close(evFd);
  return code;
}

}  // namespace grafana
