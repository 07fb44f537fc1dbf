#include "grafana/serve.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

#include "backend.grpc.pb.h"
#include "base/metrics.h"
#include "grafana/call_context.h"
#include "grafana/convert.h"
#include "grafana/instance_manager.h"
#include "grafana/log.h"
#include "grafana/otlp_export.h"
#include "grafana/trace.h"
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

// No exception may reach gRPC: each handler runs inside this.
template <class F>
grpc::Status guarded(std::string_view method, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error("unexpected failure", {{"method", method}, {"error", e.what()}});
    return toGrpcStatus(grpc::StatusCode::INTERNAL, fmt::format("internal error: {}", e.what()));
  } catch (...) {
    log::error("unexpected failure", {{"method", method}, {"error", "unknown"}});
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
}

// The call's context under the caller's trace (traceparent in the call's
// metadata), and the call's span in it.
struct Traced {
  base::Context ctx;
  trace::Span span;
};
Traced traced(const base::Context& callCtx, grpc::ServerContext* sc, const char* name, const PluginContext& pc) {
  if (!trace::installed()) return {callCtx, {}};
  auto header = [&](const char* key) {
    auto it = sc->client_metadata().find(key);
    return it == sc->client_metadata().end() ? std::string_view()
                                             : std::string_view(it->second.data(), it->second.size());
  };
  base::Context parent = trace::withRemoteParent(callCtx, header("traceparent"), header("tracestate"));
  trace::Span span = trace::startSpan(parent, name, trace::SpanKind::Server);
  span.setAttribute("plugin_id", pc.pluginId);
  span.setAttribute("org_id", pc.orgId);
  if (pc.dataSourceInstanceSettings) span.setAttribute("datasource_uid", pc.dataSourceInstanceSettings->uid);
  base::Context ctx = trace::withSpan(parent, span);
  return {std::move(ctx), std::move(span)};
}

struct Shared {
  InstanceManager instances;
  CancelWatcher watcher;
  int shutdownFd;  // eventfd the main thread waits on
};

grpc::Status failed(const base::Error& e) { return toGrpcStatus(grpc::StatusCode::UNKNOWN, e.text()); }

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(Shared& s) : s_(s) {}
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return guarded("QueryData", [&] {
      CallContext call(s_.watcher, sc);
      QueryDataRequest r = fromProto(*req);
      Traced t = traced(call.ctx(), sc, "sdk.QueryData", r.pluginContext);
      auto inst = s_.instances.get(t.ctx, r.pluginContext);
      if (!inst) return t.span.setError(inst.error().text()), failed(inst.error());
      auto out = (*inst)->QueryData(t.ctx, r);
      if (!out) return t.span.setError(out.error().text()), failed(out.error());
      toProto(*out, *resp, responseFrameLimit(r.pluginContext));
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
      Traced t = traced(call.ctx(), sc, "sdk.CheckHealth", r.pluginContext);
      auto inst = s_.instances.get(t.ctx, r.pluginContext);
      // Settings the instance cannot be built from are the health check's answer.
      if (!inst) {
        toProto(CheckHealthResult{HealthStatus::Error, inst.error().text(), {}}, *resp);
        return grpc::Status::OK;
      }
      auto out = (*inst)->CheckHealth(t.ctx, r);
      if (!out) return t.span.setError(out.error().text()), failed(out.error());
      if (out->status != HealthStatus::Ok) t.span.setError(out->message);
      toProto(*out, *resp);
      return grpc::Status::OK;
    });
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    return guarded("CollectMetrics", [&] {
      resp->mutable_metrics()->set_prometheus(base::metrics::scrape());
      return grpc::Status::OK;
    });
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
      Traced t = traced(call.ctx(), sc, "sdk.CallResource", r.pluginContext);
      t.span.setAttribute("path", r.path);
      auto inst = s_.instances.get(t.ctx, r.pluginContext);
      if (!inst) return t.span.setError(inst.error().text()), failed(inst.error());
      StreamSender sender(writer);
      auto st = (*inst)->CallResource(t.ctx, r, sender);
      if (!st) return t.span.setError(st.error().text()), failed(st.error());
      return grpc::Status::OK;
    });
  }

 private:
  Shared& s_;
};

void requestStop(Shared& s) {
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

// The host opens this stream to collect redirected output; we send none and
// keep it open until the host cancels it or the plugin stops. A reactor, not
// a handler thread: an open stream costs no thread, and stopping ends it at
// once (the host's Kill waits for that).
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext*,
                                                           const google::protobuf::Empty*) override {
    auto* stream = new Stream(*this);
    bool stopped;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
      if (!stopped) open_.insert(stream);
    }
    if (stopped) stream->Finish(grpc::Status::OK);
    return stream;
  }

  // Ends every open stream, and any opened from now on.
  void stop() {
    std::set<Stream*> streams;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      streams.swap(open_);
    }
    for (Stream* stream : streams) stream->Finish(grpc::Status::OK);
  }

 private:
  // Finish is called once per stream, by whoever takes it out of open_; the
  // stream deletes itself when gRPC is done with it, which is only after that.
  class Stream final : public grpc::ServerWriteReactor<plugin::StdioData> {
   public:
    explicit Stream(StdioService& service) : service_(service) {}
    void OnCancel() override {
      if (service_.take(this)) Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    StdioService& service_;
  };

  bool take(Stream* stream) {
    std::lock_guard lock(mu_);
    return open_.erase(stream) > 0;
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::set<Stream*> open_;
};

std::string socketDir() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (!dir || !*dir) dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  return dir;
}

// A socket path in dir, or "" when none can be made there: a root without a
// temp directory, or a path longer than sockaddr_un holds.
std::string socketPath() {
  const std::string dir = socketDir();
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "";
  std::random_device rd;
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = fmt::format("{}/plugin{}", dir, rd() % 1'000'000'000u);
    if (::access(path.c_str(), F_OK) != 0) break;
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return "";
  return path;
}

// Our metric names start with the plugin id's first word ("acme-x-datasource": "acme_").
base::metrics::Gauge& instanceGauge(std::string_view pluginId) {
  const std::string prefix(pluginId.substr(0, pluginId.find('-')));
  return base::metrics::Registry::global()
      .gauge(prefix + "_datasource_instances", "Datasource instances held (one per datasource settings version).")
      .with({});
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

// The plugin's gRPC services, for one server.
struct Services {
  explicit Services(Shared& s) : data(s), diagnostics(s), resource(s), controller(s) {}

  // The started server, or null when it cannot listen on address; a TCP
  // address's port is written to *port.
  std::unique_ptr<grpc::Server> start(const std::string& address, int* port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), port);
    builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&data);
    builder.RegisterService(&diagnostics);
    builder.RegisterService(&resource);
    builder.RegisterService(&controller);
    builder.RegisterService(&stdio);
    return builder.BuildAndStart();
  }

  DataService data;
  DiagnosticsService diagnostics;
  ResourceService resource;
  ControllerService controller;
  StdioService stdio;
};

}  // namespace

namespace {

// Grafana's tracing, when it is on (GF_INSTANCE_OTLP_ADDRESS): spans go to
// its OTLP endpoint. Off, nothing is started.
std::atomic<OtlpExporter*> exporting{nullptr};

std::unique_ptr<OtlpExporter> startTracing(std::string_view pluginId, std::string_view pluginVersion) {
  const char* address = std::getenv("GF_INSTANCE_OTLP_ADDRESS");
  if (!address || !*address) return nullptr;
  auto env = [](const char* key) {
    const char* v = std::getenv(key);
    return std::string_view(v ? v : "");
  };
  OtlpExportOptions options;
  options.address = address;
  options.resource = {{"service.name", std::string(pluginId)}, {"service.version", std::string(pluginVersion)}};
  auto exporter = std::make_unique<OtlpExporter>(std::move(options));
  exporting.store(exporter.get());
  trace::install(
      [](trace::SpanData&& span) {
        if (OtlpExporter* e = exporting.load()) e->add(std::move(span));
      },
      trace::samplerFromText(env("GF_INSTANCE_OTLP_SAMPLER_TYPE"), env("GF_INSTANCE_OTLP_SAMPLER_PARAM")));
  return exporter;
}

}  // namespace

int serve(std::string_view pluginId, std::string_view pluginVersion, InstanceFactory factory) {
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

  // Before any call: the spans of calls go to it until the server has stopped.
  std::unique_ptr<OtlpExporter> exporter = startTracing(pluginId, pluginVersion);

  int code = 0;
  std::string path = socketPath();
  {
    InstanceManagerOptions instanceOptions;
    instanceOptions.instances = &instanceGauge(pluginId);
    Shared shared{InstanceManager(std::move(factory), std::move(instanceOptions)), {}, evFd};
    grpc::EnableDefaultHealthCheckService(true);

    // A unix socket as go-plugin prefers; where none can be had, loopback TCP,
    // which go-plugin's hosts dial just as well.
    std::unique_ptr<Services> services;
    std::unique_ptr<grpc::Server> server;
    std::string handshake;
    if (!path.empty()) {
      services = std::make_unique<Services>(shared);
      server = services->start("unix:" + path, nullptr);
      if (server) handshake = fmt::format("1|2|unix|{}|grpc\n", path);
    }
    if (!server) {
      if (!path.empty()) log::debug(fmt::format("cannot listen on {}, serving on loopback TCP", path));
      path.clear();
      // A service is registered with one server only: new ones for this one.
      services = std::make_unique<Services>(shared);
      int port = 0;
      server = services->start("127.0.0.1:0", &port);
      if (server && port > 0) handshake = fmt::format("1|2|tcp|127.0.0.1:{}|grpc\n", port);
    }
    if (handshake.empty()) {
      log::error(fmt::format("error serving plugin {}: cannot listen on a unix socket nor on loopback TCP", pluginId));
      code = 1;
    } else {
      server->GetHealthCheckService()->SetServingStatus("plugin", true);
      writeAll(STDOUT_FILENO, handshake);

      pollfd fds[2] = {{sigFd, POLLIN, 0}, {evFd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      services->stdio.stop();
      // A hard stop, as go-plugin does: calls still running are cancelled.
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
      server->Wait();
    }
  }
  // Every call has ended: what they traced leaves now (bounded by the
  // export time-out), and the exporter's thread is joined.
  exporting.store(nullptr);
  exporter.reset();
  if (!path.empty()) ::unlink(path.c_str());
  ::close(sigFd);
  ::close(evFd);
  return code;
}

}  // namespace grafana
