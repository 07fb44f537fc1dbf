// A datasource for the end-to-end tests of the binding: it answers QueryData
// with chosen fixture frames, errors and statuses, so the wire path is proven
// independently of the Kivo pipeline. Built for tests only; never shipped.
//
// Query JSON: {"fixtures": ["name", ...], "error": "text", "status": 400}
// (all optional); {"omit": true} leaves the refId without an answer. Texts
// that JSON cannot carry (bytes that are not UTF-8) come hex-encoded:
// "errorHex" is the query's error, "failHex" fails the whole call with it.
// {"throw": "text"} throws that text out of the handler, as a fault in a
// datasource would. Resource path "bytes" answers a header value and a body
// with such bytes; "throw" throws; any other path is 404.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "grafana/log.h"
#include "grafana/serve.h"
#include "tests/frame_fixtures.h"

namespace {

using namespace grafana;

// "ff41" -> "\xff" "A": two hex digits per byte.
std::string fromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return out;
}

// Invalid UTF-8 and a cut multibyte character.
const std::string kBadBytes = "\xff\xfe ok \xc3";

class TestDatasource : public Instance {
 public:
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest& req) override {
    QueryDataResponse out;
    for (const DataQuery& q : req.queries) {
      auto j = nlohmann::json::parse(q.json, nullptr, false);
      if (!j.is_object()) j = nlohmann::json::object();
      if (j.contains("failHex")) return base::fail(fromHex(j.value("failHex", "")));
      if (j.contains("throw")) throw std::runtime_error(j.value("throw", ""));
      if (j.value("omit", false)) continue;
      DataResponse r;
      for (const auto& name : j.value("fixtures", std::vector<std::string>{}))
        for (auto& f : frameFixtures())
          if (f.name == name) r.frames.push_back(std::move(f.frame));
      r.error = j.contains("errorHex") ? fromHex(j.value("errorHex", "")) : j.value("error", "");
      r.status = j.value("status", 0);
      out[q.refId] = std::move(r);
    }
    return out;
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "test datasource", {}};
  }
  base::Status CallResource(const base::Context&, const CallResourceRequest& req,
                            CallResourceResponseSender& sender) override {
    if (req.path == "bytes") return sender.send({200, {{"X-Text", {kBadBytes}}}, kBadBytes});
    if (req.path == "throw") throw std::logic_error("resource handler fault");
    return sender.send({404, {}, {}});
  }
};

}  // namespace

int main() {
  return serve("kivo-test-datasource", "0.0.0",
               [](const base::Context&, const DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
                 return std::make_shared<TestDatasource>();
               });
}
