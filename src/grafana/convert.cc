/*
 * Translates between the pluginv2 wire messages and the types of backend.h. Requests come in
 * through the fromProto overloads, which share the PluginContext conversion and turn milliseconds
 * into nanoseconds. Answers go out through the toProto overloads, which fill a message supplied by
 * the caller. Names, messages and errors are repaired to valid UTF-8 on the way out, as protobuf
 * requires of string fields, and frames become Arrow files within a byte budget shared by the
 * whole response.
 */
#include "grafana/convert.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/go_text.h"
#include "grafana/arrow.h"

namespace grafana {

namespace {
constexpr int64_t kNanosPerMilli = 1'000'000;

HeaderMap headersFrom(const google::protobuf::Map<std::string, pluginv2::StringList>& m) {
  HeaderMap out;
  // A header without values keeps its key, with an empty list.
  for (const auto& [k, v] : m) out[k].assign(v.values().begin(), v.values().end());
  return out;
}

// Texts are nearly always valid: those pass with at most the copy the
// message needs anyway.
std::string validUtf8(std::string_view s) { return base::isValidUtf8(s) ? std::string(s) : base::toValidUtf8(s); }
void makeValidUtf8(std::string& s) {
  if (!base::isValidUtf8(s)) s = base::toValidUtf8(s);
}

pluginv2::CheckHealthResponse::HealthStatus wireStatus(HealthStatus status) {
  switch (status) {
    case HealthStatus::Unknown: return pluginv2::CheckHealthResponse::UNKNOWN;
    case HealthStatus::Ok: return pluginv2::CheckHealthResponse::OK;
    case HealthStatus::Error: return pluginv2::CheckHealthResponse::ERROR;
  }
  // Reached only by a value outside the enumerators, which the switch does not cover.
  return pluginv2::CheckHealthResponse::UNKNOWN;
}
}  // namespace

PluginContext fromProto(const pluginv2::PluginContext& p) {
  PluginContext pc;
  pc.orgId = p.orgid();
  pc.pluginId = p.pluginid();
  // Presence is tested because the getter of an absent message returns a default one; without the
  // test a missing user would look like a user with empty fields.
  if (p.has_user()) pc.user = User{p.user().login(), p.user().name(), p.user().email(), p.user().role()};
  if (p.has_datasourceinstancesettings()) {
    const auto& d = p.datasourceinstancesettings();
    DataSourceInstanceSettings s;
    s.id = d.id();
    s.uid = d.uid();
    s.name = d.name();
    s.url = d.url();
    s.user = d.user();
    s.database = d.database();
    s.basicAuthEnabled = d.basicauthenabled();
    s.basicAuthUser = d.basicauthuser();
    // The host may send empty bytes when nothing is stored.
    s.jsonData = d.jsondata().empty() ? "{}" : d.jsondata();
    s.decryptedSecureJsonData.insert(d.decryptedsecurejsondata().begin(), d.decryptedsecurejsondata().end());
    s.lastUpdatedMs = d.lastupdatedms();
    s.apiVersion = d.apiversion();
    pc.dataSourceInstanceSettings = std::move(s);
  }
  pc.grafanaConfig.insert(p.grafanaconfig().begin(), p.grafanaconfig().end());
  pc.pluginVersion = p.pluginversion();
  pc.userAgent = UserAgent::parse(p.useragent());
  pc.apiVersion = p.apiversion();
  return pc;
}

QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p) {
  QueryDataRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  r.queries.reserve(p.queries_size());
  for (const auto& q : p.queries()) {
    DataQuery dq;
    dq.refId = q.refid();
    dq.queryType = q.querytype();
    dq.maxDataPoints = q.maxdatapoints();
    // 15000 ms becomes 15000000000 ns.
    dq.intervalNanos = q.intervalms() * kNanosPerMilli;
    dq.timeRange = {q.timerange().fromepochms() * kNanosPerMilli, q.timerange().toepochms() * kNanosPerMilli};
    dq.json = q.json();
    r.queries.push_back(std::move(dq));
  }
  return r;
}

CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p) {
  return {fromProto(p.plugincontext()), p.path(), p.method(), p.url(), headersFrom(p.headers()), p.body()};
}

CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p) {
  CheckHealthRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  return r;
}

size_t responseFrameLimit(const PluginContext& pluginContext) {
  // Grafana sends it only when set; 0 or an unreadable value means no limit of its own.
  const uint64_t limit = hostConfigOf(pluginContext).responseLimit;
  // The host can lower the built-in maximum but not raise it.
  return limit == 0 ? kMaxResponseFrameBytes : static_cast<size_t>(std::min<uint64_t>(limit, kMaxResponseFrameBytes));
}

// Queries draw on maxFrameBytes in refId order, and one that does not fit fails alone. With a
// limit of 100, A using 60 and B having frames of 30 and 20, B reaches 50 against 40 left and
// loses both frames; C may still use 40. The input is modified: frames without a refId receive
// their query's.
void toProto(QueryDataResponse& r, pluginv2::QueryDataResponse& out, size_t maxFrameBytes) {
  auto& responses = *out.mutable_responses();
  size_t total = 0;
  for (auto& [refId, resp] : r) {
    pluginv2::DataResponse& d = responses[validUtf8(refId)];
    std::string error = resp.error;
    int32_t status = resp.status;
    ErrorSource source = resp.errorSource;
    size_t mine = 0;
    for (Frame& f : resp.frames) {
      if (f.refId.empty()) f.refId = refId;
      auto bytes = encodeArrowFile(f);
      if (!bytes) {
        // A frame that cannot be encoded fails its query, not the batch.
        d.clear_frames();
        error = "error encoding frame: " + bytes.error().text();
        status = 500;
        mine = 0;
        break;
      }
      mine += bytes->size();
      // total never exceeds maxFrameBytes, so the subtraction cannot wrap. A response of exactly
      // the limit still passes.
      if (mine > maxFrameBytes - total) {
        d.clear_frames();
        error = fmt::format(
            "the data frames of this query take the response past {} bytes: narrow the time range, "
            "raise the interval or split the query",
            maxFrameBytes);
        status = 400;
        source = ErrorSource::Plugin;
        mine = 0;
        break;
      }
      d.add_frames(std::move(*bytes));
    }
    // Zero for a query that failed above, which leaves its share to the queries after it.
    total += mine;
    // Must follow the frame loop, which may have set an error. A status the datasource set itself
    // is kept.
    if (status == 0) status = error.empty() ? 200 : 500;
    d.set_status(status);
    if (!error.empty()) d.set_errorsource(std::string(errorSourceText(source)));
    makeValidUtf8(error);
    d.set_error(std::move(error));
  }
}

void toProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse& out) {
  out.set_status(wireStatus(r.status));
  out.set_message(validUtf8(r.message));
  out.set_jsondetails(r.jsonDetails);
}

void toProto(const CallResourceResponse& r, pluginv2::CallResourceResponse& out) {
  out.set_code(r.status);
  for (const auto& [k, vs] : r.headers) {
    auto& list = (*out.mutable_headers())[validUtf8(k)];
    for (const auto& v : vs) list.add_values(validUtf8(v));
  }
  // Copied unchanged, unlike the header texts: a body may hold binary data, which a UTF-8 repair
  // would alter.
  out.set_body(r.body);
}

grpc::Status toGrpcStatus(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, validUtf8(message));
}

}  // namespace grafana
