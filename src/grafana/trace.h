// Traces, as Grafana's Go SDK writes them. When Grafana's tracing is on it
// gives the plugin an OTLP endpoint and each call a W3C traceparent; the
// plugin continues the caller's trace: a span per call, child spans for its
// stages, and a client span per HTTP call, whose traceparent it sends on.
//
// Until a sink is installed (once, at start), nothing records: startSpan
// returns an inert span after one atomic load, and contexts are left as
// they are. A span is sampled as its parent was; a root by the configured
// sampler. Spans are safe to start from any thread; one span is used by
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"

namespace grafana::trace {

struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  bool sampled = false;
  std::string traceState;
};

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"; nullopt for text
// that is not one (a zero ID, version ff, a bad length or digit).
std::optional<SpanContext> parseTraceparent(std::string_view text);
std::string traceparentOf(const SpanContext& context);

enum class SpanKind : uint8_t { Internal = 1, Server = 2, Client = 3 };
enum class StatusCode : uint8_t { Unset = 0, Ok = 1, Error = 2 };
using AttributeValue = std::variant<std::string, int64_t, bool, double>;

// A finished span, as the sink gets it.
struct SpanData {
  SpanContext context;
  std::array<uint8_t, 8> parentSpanId{};  // zero for a root
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t startUnixNanos = 0;
  uint64_t endUnixNanos = 0;
  std::vector<std::pair<std::string, AttributeValue>> attributes;
  StatusCode status = StatusCode::Unset;
  std::string statusMessage;
};

// How roots are sampled: Grafana's GF_INSTANCE_OTLP_SAMPLER_TYPE ("const",
// "probabilistic", "rateLimiting", "remote") and _PARAM. A parameter that
// does not read as a number is 1. "remote" has no sampling server here: it
// samples as "probabilistic" with the parameter.
struct SamplerConfig {
  std::string type = "const";
  double param = 1;
};
SamplerConfig samplerFromText(std::string_view type, std::string_view param);

// Where finished sampled spans go; must not block. Installed once, before
// the first call; a process never uninstalls it.
using SpanSink = std::function<void(SpanData&&)>;
void install(SpanSink sink, SamplerConfig sampler);
bool installed();

class Span {
 public:
  Span() = default;  // inert
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  bool recording() const { return data_ != nullptr; }
  void setAttribute(std::string key, AttributeValue value);
  void setError(std::string message);
  // Hands the span to the sink; later calls do nothing.
  void end();

 private:
  friend Span startSpan(const base::Context&, std::string, SpanKind);
  friend base::Context withSpan(const base::Context&, const Span&);
  std::unique_ptr<SpanData> data_;
};

// A span under the context's span (or remote parent); a root without one.
Span startSpan(const base::Context& parent, std::string name, SpanKind kind);
// The context whose spans start under `span` (the same context when it
// does not record).
base::Context withSpan(const base::Context& ctx, const Span& span);
// The context carrying a caller's span from its traceparent and tracestate.
base::Context withRemoteParent(const base::Context& ctx, std::string_view traceparent, std::string_view tracestate);
// The traceparent for a call made under ctx: its span's, or the caller's
// passed through; empty without either.
std::string traceparentFor(const base::Context& ctx);

}  // namespace grafana::trace
