// A datasource for the end-to-end tests of the binding: it answers QueryData
// with chosen fixture frames, errors and statuses, so the wire path is proven
// independently of the Kivo pipeline. Built for tests only; never shipped.
//
// Query JSON: {"fixtures": ["name", ...], "error": "text", "status": 400}
// (all optional); {"omit": true} leaves the refId without an answer.
#include <nlohmann/json.hpp>

#include "grafana/log.h"
#include "grafana/serve.h"
#include "tests/frame_fixtures.h"

namespace {

using namespace grafana;

class TestDatasource : public Instance {
 public:
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest& req) override {
    QueryDataResponse out;
    for (const DataQuery& q : req.queries) {
      auto j = nlohmann::json::parse(q.json, nullptr, false);
      if (!j.is_object()) j = nlohmann::json::object();
      if (j.value("omit", false)) continue;
      DataResponse r;
      for (const auto& name : j.value("fixtures", std::vector<std::string>{}))
        for (auto& f : frameFixtures())
          if (f.name == name) r.frames.push_back(std::move(f.frame));
      r.error = j.value("error", "");
      r.status = j.value("status", 0);
      out[q.refId] = std::move(r);
    }
    return out;
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "test datasource", {}};
  }
  base::Status CallResource(const base::Context&, const CallResourceRequest&,
                            CallResourceResponseSender& sender) override {
    return sender.send({404, {}, {}});
  }
};

}  // namespace

int main() {
  return serve("kivo-test-datasource", [](const base::Context&, const DataSourceInstanceSettings&)
                                           -> base::Result<std::shared_ptr<Instance>> {
    return std::make_shared<TestDatasource>();
  });
}
