/*
 * Keeps one process-wide tracer and turns calls into sampled spans handed to its sink. install()
 * publishes the tracer; until then startSpan returns inert spans and withRemoteParent returns its
 * context unchanged. A caller's traceparent is parsed into a SpanContext stored in the context,
 * startSpan reads it back as the parent, and withSpan replaces it with the new span's identity for
 * nested work. Ending a span, by hand or through its destructor, stamps it and passes its data to
 * the sink.
 */
#include "grafana/trace.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

namespace grafana::trace {

namespace {

// withSpan and withRemoteParent both store a SpanContext under this one key, so parentOf treats a
// local span and a remote caller alike.
constexpr std::string_view kParentKey = "grafana.trace.parent";

// sink and sampler are set in install and only read afterwards, so they need no lock; mu guards
// tokens and refilled. Spans ending on different threads may call sink at the same time.
struct Tracer {
  SpanSink sink;
  SamplerConfig sampler;
  // rateLimiting: a bucket of up to `param` roots, refilled `param` a second.
  std::mutex mu;
  double tokens = 0;
  std::chrono::steady_clock::time_point refilled;
};

std::atomic<Tracer*> tracer{nullptr};

uint64_t random64() {
  // One generator per thread, so drawing IDs takes no lock; two 32-bit device draws fill the
  // 64-bit seed.
  thread_local std::mt19937_64 generator{std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32)};
  return generator();
}

template <size_t N>
std::array<uint8_t, N> randomId() {
  std::array<uint8_t, N> id{};
  for (size_t i = 0; i < N; i += 8) {
    uint64_t r = random64();
    for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  return id;
}

template <size_t N>
bool zero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id)
    if (b) return false;
  return true;
}

template <size_t N>
bool readHex(std::string_view text, std::array<uint8_t, N>& out) {
  // The exact length check keeps the substr calls below in range. On a bad digit out may already
  // be partly written, so callers must discard it when this returns false.
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    for (char c : text.substr(2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else
        return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

template <size_t N>
void writeHex(const std::array<uint8_t, N>& id, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : id) out += kDigits[b >> 4], out += kDigits[b & 15];
}

uint64_t nowUnixNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The root sampler's decision for a new trace.
bool sampleRoot(Tracer& t, const std::array<uint8_t, 16>& traceId) {
  const SamplerConfig& s = t.sampler;
  if (s.type == "probabilistic" || s.type == "remote") {
    if (s.param >= 1) return true;
    if (s.param <= 0) return false;
    // The trace ID's low 8 bytes against the ratio, as ID-ratio samplers do.
    uint64_t x = 0;
    // Bytes 8 to 15 are read big-endian, then cut to 63 bits to compare with param * 2^63. With
    // param 0.25 the limit is 2^61, so a trace is kept when traceId[8] is below 0x40. The same ID
    // and ratio give the same answer every time.
    for (size_t i = 8; i < 16; ++i) x = (x << 8) | traceId[i];
    return static_cast<double>(x >> 1) < s.param * static_cast<double>(uint64_t{1} << 63);
  }
  if (s.type == "rateLimiting") {
    // Roots may start on several threads, and refilling and taking a token must happen as one
    // step.
    std::lock_guard lock(t.mu);
    const auto now = std::chrono::steady_clock::now();
    // The cap stops idle time from saving up more than param tokens. With param 10 and an empty
    // bucket, 50 ms gives 0.5 tokens and the root is refused; after 200 ms there are 2 and it
    // passes.
    t.tokens = std::min(s.param, t.tokens + s.param * std::chrono::duration<double>(now - t.refilled).count());
    t.refilled = now;
    if (t.tokens < 1) return false;
    t.tokens -= 1;
    return true;
  }
  // An unrecognised type also ends up here. There is no ratio in this branch: 0.5 samples nothing.
  return s.param >= 1;  // const
}

const SpanContext* parentOf(const base::Context& ctx) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. The result
  // points into the context's stored value, so it must not outlive that.
  const std::any* v = ctx.value(kParentKey);
  return v ? std::any_cast<SpanContext>(v) : nullptr;
}

}  // namespace

std::optional<SpanContext> parseTraceparent(std::string_view text) {
  // version "-" trace id "-" span id "-" flags; a later version may add more.
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  SpanContext c;
  if (!readHex(text.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && text.size() != 55) return std::nullopt;
  if (version[0] != 0 && text.size() > 55 && text[55] != '-') return std::nullopt;
  if (!readHex(text.substr(3, 32), c.traceId) || !readHex(text.substr(36, 16), c.spanId) ||
      !readHex(text.substr(53, 2), flags))
    return std::nullopt;
  if (zero(c.traceId) || zero(c.spanId)) return std::nullopt;
  // Only bit 0 counts: flags 03 read as sampled and are written back as 01 by traceparentOf.
  c.sampled = flags[0] & 1;
  return c;
}

std::string traceparentOf(const SpanContext& c) {
  std::string out = "00-";
  writeHex(c.traceId, out);
  out += '-';
  writeHex(c.spanId, out);
  out += c.sampled ? "-01" : "-00";
  return out;
}

SamplerConfig samplerFromText(std::string_view type, std::string_view param) {
  SamplerConfig s;
  if (!type.empty()) s.type = std::string(type);
  double p = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), p);
  // The whole text must be one finite number, so "0.25x", "inf" and empty text all give 1.
  s.param = ec == std::errc() && end == param.data() + param.size() && std::isfinite(p) ? p : 1;
  return s;
}

void install(SpanSink sink, SamplerConfig sampler) {
  // Never freed: spans may end on any thread until the process exits.
  const double burst = sampler.param;
  // The rate bucket starts full. The release store below pairs with the acquire loads elsewhere,
  // so a thread that sees the pointer also sees a fully built Tracer.
  auto* t = new Tracer{std::move(sink), std::move(sampler), {}, burst, std::chrono::steady_clock::now()};
  tracer.store(t, std::memory_order_release);
}

bool installed() { return tracer.load(std::memory_order_acquire) != nullptr; }

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span being replaced is ended first, or its data would be dropped without reaching the
    // sink.
    end();
    data_ = std::move(other.data_);
  }
  return *this;
}

void Span::setAttribute(std::string key, AttributeValue value) {
  if (data_) data_->attributes.emplace_back(std::move(key), std::move(value));
}

void Span::setError(std::string message) {
  if (!data_) return;
  data_->status = StatusCode::Error;
  data_->statusMessage = std::move(message);
}

void Span::end() {
  if (!data_) return;
  data_->endUnixNanos = nowUnixNanos();
  Tracer* t = tracer.load(std::memory_order_acquire);
  // Emptying data_ before the sink runs makes a second end(), such as the destructor's, a no-op.
  // The tracer is non-null here because startSpan fills data_ only after finding one.
  auto data = std::move(data_);
  try {
    t->sink(std::move(*data));
  } catch (...) {
    // A span lost is better than a call failed.
  }
}

Span startSpan(const base::Context& parent, std::string name, SpanKind kind) {
  Tracer* t = tracer.load(std::memory_order_acquire);
  if (!t) return {};
  const SpanContext* p = parentOf(parent);
  const auto traceId = p ? p->traceId : randomId<16>();
  // A parent's decision is final, and the sampler is asked only for roots, so child spans use up
  // no rate tokens.
  if (!(p ? p->sampled : sampleRoot(*t, traceId))) return {};
  Span span;
  span.data_ = std::make_unique<SpanData>();
  SpanData& d = *span.data_;
  d.context.traceId = traceId;
  d.context.spanId = randomId<8>();
  d.context.sampled = true;
  if (p) d.parentSpanId = p->spanId, d.context.traceState = p->traceState;
  d.name = std::move(name);
  d.kind = kind;
  d.startUnixNanos = nowUnixNanos();
  return span;
}

base::Context withSpan(const base::Context& ctx, const Span& span) {
  // An inert span leaves any unsampled caller in place, so spans started further down stay
  // unsampled too.
  if (!span.data_) return ctx;
  return ctx.withValue(std::string(kParentKey), span.data_->context);
}

base::Context withRemoteParent(const base::Context& ctx, std::string_view traceparent, std::string_view tracestate) {
  if (!installed()) return ctx;
  auto parent = parseTraceparent(traceparent);
  // With absent or malformed text and no parent already in ctx, the next span becomes a root under
  // a fresh trace ID.
  if (!parent) return ctx;
  parent->traceState = std::string(tracestate);
  return ctx.withValue(std::string(kParentKey), std::move(*parent));
}

std::string traceparentFor(const base::Context& ctx) {
  const SpanContext* p = parentOf(ctx);
  return p ? traceparentOf(*p) : std::string();
}

}  // namespace grafana::trace
