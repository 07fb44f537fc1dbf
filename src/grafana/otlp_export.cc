#include "grafana/otlp_export.h"

#include <grpcpp/grpcpp.h>

#include "base/metrics.h"
#include "grafana/log.h"
#include "otlp_trace.grpc.pb.h"

namespace grafana {

namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace {

base::metrics::Counter& droppedSpans() {
  static auto& c = base::metrics::Registry::global()
                       .counter("kivo_trace_spans_dropped_total",
                                "Spans not exported: the export queue was full or the endpoint failed.")
                       .with({});
  return c;
}

void setValue(otlp::AnyValue& out, const trace::AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v))
    out.set_string_value(*s);
  else if (const auto* i = std::get_if<int64_t>(&v))
    out.set_int_value(*i);
  else if (const auto* b = std::get_if<bool>(&v))
    out.set_bool_value(*b);
  else
    out.set_double_value(std::get<double>(v));
}

template <size_t N>
std::string bytesOf(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void toProto(trace::SpanData& d, otlp::Span& out) {
  out.set_trace_id(bytesOf(d.context.traceId));
  out.set_span_id(bytesOf(d.context.spanId));
  out.set_trace_state(d.context.traceState);
  if (d.parentSpanId != std::array<uint8_t, 8>{}) out.set_parent_span_id(bytesOf(d.parentSpanId));
  out.set_name(std::move(d.name));
  out.set_kind(static_cast<otlp::Span::SpanKind>(d.kind));
  out.set_start_time_unix_nano(d.startUnixNanos);
  out.set_end_time_unix_nano(d.endUnixNanos);
  for (auto& [key, value] : d.attributes) {
    otlp::KeyValue* kv = out.add_attributes();
    kv->set_key(std::move(key));
    setValue(*kv->mutable_value(), value);
  }
  out.mutable_status()->set_code(static_cast<otlp::Status::StatusCode>(d.status));
  out.mutable_status()->set_message(std::move(d.statusMessage));
  out.set_flags(0x100 | (d.context.sampled ? 1 : 0));  // the parent's remoteness is known, sampled
}

}  // namespace

struct OtlpExporter::Stub {
  std::unique_ptr<otlp::TraceService::Stub> stub;
};

OtlpExporter::OtlpExporter(OtlpExportOptions options) : options_(std::move(options)), stub_(std::make_unique<Stub>()) {
  stub_->stub = otlp::TraceService::NewStub(grpc::CreateChannel(options_.address, grpc::InsecureChannelCredentials()));
  thread_ = std::thread([this] { run(); });
}

OtlpExporter::~OtlpExporter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void OtlpExporter::add(trace::SpanData&& span) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.maxQueued) {
      droppedSpans().add();
      return;
    }
    queue_.push_back(std::move(span));
    if (queue_.size() < options_.maxBatch) return;
  }
  wake_.notify_all();
}

void OtlpExporter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, options_.interval, [&] { return stopping_ || queue_.size() >= options_.maxBatch; });
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    std::vector<trace::SpanData> batch;
    while (!queue_.empty() && batch.size() < options_.maxBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool last = stopping_ && queue_.empty();
    lock.unlock();

    otlp::ExportTraceServiceRequest request;
    otlp::ResourceSpans* rs = request.add_resource_spans();
    for (const auto& [key, value] : options_.resource) {
      otlp::KeyValue* kv = rs->mutable_resource()->add_attributes();
      kv->set_key(key);
      kv->mutable_value()->set_string_value(value);
    }
    otlp::ScopeSpans* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(options_.resource.empty() ? "" : options_.resource.front().second);
    for (auto& span : batch) toProto(span, *ss->add_spans());

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + options_.exportTimeout);
    otlp::ExportTraceServiceResponse response;
    grpc::Status status = stub_->stub->Export(&context, request, &response);
    if (!status.ok()) {
      droppedSpans().add(static_cast<double>(batch.size()));
      log::debug("span export failed",
                 {{"error", status.error_message()}, {"code", static_cast<int64_t>(status.error_code())}});
    }
    if (last) return;
    lock.lock();
  }
}

}  // namespace grafana
