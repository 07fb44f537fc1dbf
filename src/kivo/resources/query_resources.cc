// Query migration and the cache purge.
#include "kivo/query/migrate_query.h"
#include "kivo/query/query_model.h"
#include "kivo/resources/answer.h"
#include "kivo/resources/resources.h"

namespace kivo {

// The method is checked before the body is read, so a GET with a valid query still gets 404.
// Failures go out as answers: 400 when the body cannot be converted, 500 when the model cannot be
// encoded. The returned status is that of send alone.
base::Status callResourceMigrateQuery(const grafana::CallResourceRequest& req,
                                      grafana::CallResourceResponseSender& sender) {
  if (req.method != "POST") return sender.send(answer(404, {}));
  auto model = convertQueryIfNeeded(req.body);
  if (!model) return sender.send(answer(400, "migrate query: " + model.error().text()));
  auto body = encodeAnswer(toJson(*model));
  if (!body) return sender.send(answer(500, "encode response: " + body.error().text()));
  return sender.send(answer(200, std::move(*body)));
}

// The caches are named one by one, so a new cache in LookupCaches needs its own Flush here.
base::Status callPurgeCache(LookupCaches& caches, grafana::CallResourceResponseSender& sender) {
  caches.assetsIdSearchCache.Flush();
  caches.assetsNameSearchCache.Flush();
  caches.assetsRegexSearchCache.Flush();
  caches.runsIdSearchCache.Flush();
  caches.runsNameSearchCache.Flush();
  caches.runsRegexSearchCache.Flush();
  caches.channelsIdSearchCache.Flush();
  caches.channelsNameSearchCache.Flush();
  caches.channelsRegexSearchCache.Flush();
  return sender.send(answer(200, "{}"));
}

}  // namespace kivo
