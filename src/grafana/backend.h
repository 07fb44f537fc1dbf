// The host's request and response types, as the datasource sees them.
//
// The binding (serve.cc) converts the wire messages into these: times and
// intervals become nanoseconds, the user agent is parsed, empty jsonData
// reads as "{}". Nothing here knows the wire format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/frame.h"

namespace grafana {

struct DataSourceInstanceSettings {
  int64_t id = 0;
  std::string uid;
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basicAuthEnabled = false;
  std::string basicAuthUser;
  std::string jsonData = "{}";  // raw JSON of the plain settings
  std::map<std::string, std::string> decryptedSecureJsonData;
  int64_t lastUpdatedMs = 0;
  std::string apiVersion;
};

struct User {
  std::string login, name, email, role;
};

// Grafana's user agent "Grafana/<version> (<os>; <arch>)"; all empty when the
// host sent none or one that does not parse.
struct UserAgent {
  std::string grafanaVersion, os, arch;
  static UserAgent parse(std::string_view text);
};

struct PluginContext {
  int64_t orgId = 0;
  std::string pluginId;
  std::optional<User> user;
  std::optional<DataSourceInstanceSettings> dataSourceInstanceSettings;
  std::map<std::string, std::string> grafanaConfig;
  std::string pluginVersion;
  UserAgent userAgent;
  std::string apiVersion;
};

// What Grafana puts in PluginContext.grafanaConfig for its plugins to
// honour; a value that is unset, not a whole number or not positive reads as
// 0 (no bound of the host's).
struct HostConfig {
  uint64_t responseLimit = 0;          // GF_RESPONSE_LIMIT: bytes a plugin reads from its upstream
  int concurrentQueryCount = 0;        // GF_CONCURRENT_QUERY_COUNT: a request's parallel work
  std::string userFacingDefaultError;  // GF_USER_FACING_DEFAULT_ERROR: shown in place of the plugin's own errors
};
HostConfig hostConfigOf(const PluginContext& pluginContext);

struct TimeRange {
  int64_t fromNanos = 0;  // instants, nanoseconds since the Unix epoch
  int64_t toNanos = 0;
};

struct DataQuery {
  std::string refId;
  std::string queryType;
  int64_t maxDataPoints = 0;
  int64_t intervalNanos = 0;
  TimeRange timeRange;
  std::string json;
};

struct QueryDataRequest {
  PluginContext pluginContext;
  std::map<std::string, std::string> headers;
  std::vector<DataQuery> queries;
};

// Whose failure a query's error is, as Grafana counts it: the plugin's own,
// or a service it depends on.
enum class ErrorSource : uint8_t { Plugin, Downstream };
std::string_view errorSourceText(ErrorSource source);  // "plugin", "downstream"

struct DataResponse {
  std::vector<Frame> frames;
  std::string error;
  int32_t status = 0;                             // 0: unset, sent as 200 when there is no error
  ErrorSource errorSource = ErrorSource::Plugin;  // sent only with an error
};

// A query's failure: no frames, the status, the text, and whose it is.
DataResponse failedResponse(int32_t status, std::string error, ErrorSource source = ErrorSource::Plugin);

// refId -> response; a refId without an entry gets no answer.
using QueryDataResponse = std::map<std::string, DataResponse>;

enum class HealthStatus { Unknown = 0, Ok = 1, Error = 2 };

struct CheckHealthRequest {
  PluginContext pluginContext;
  std::map<std::string, std::string> headers;
};

struct CheckHealthResult {
  HealthStatus status = HealthStatus::Unknown;
  std::string message;
  std::string jsonDetails;
};

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct CallResourceRequest {
  PluginContext pluginContext;
  std::string path;  // relative to the datasource's resource root, no leading slash
  std::string method;
  std::string url;  // path plus "?" and the raw query
  HeaderMap headers;
  std::string body;
};

struct CallResourceResponse {
  int32_t status = 200;
  HeaderMap headers;
  std::string body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Status send(const CallResourceResponse& response) = 0;
};

// What a datasource instance answers. One instance serves many threads.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) = 0;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) = 0;
  virtual base::Status CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                    CallResourceResponseSender& sender) = 0;
  // Called once when the host drops the instance, after its last call ended.
  virtual void Dispose() {}
};

using InstanceFactory =
    std::function<base::Result<std::shared_ptr<Instance>>(const base::Context&, const DataSourceInstanceSettings&)>;

}  // namespace grafana
