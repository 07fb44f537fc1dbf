// The service's own annotations for an annotation query: those whose start
// time lies in the panel's time range, narrowed by the query's own filter,
// read in pages of 1000 (ten pages at most) and returned as one frame
// "annotations", a row per annotation in service order.
//
// Safe from any thread. listKivoAnnotations returns the list request's errors
// unchanged, so a cancellation keeps its kind; queryKivoAnnotations turns
// them into the query's answer: status 499 "request cancelled" for the
// host's cancellation only (an expired deadline is an ordinary failure), 400
// with the error's text otherwise, and never a partial list. When the page
// cap cuts the list, the frame carries a warning notice, also logged at
// warning level: a shortened list must not look complete.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/frame.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/query/query_model.h"
#include "kivo/records/records.h"

namespace kivo {

inline constexpr int kAnnotationPageSize = 1000;
inline constexpr int kAnnotationMaxPages = 10;

struct KivoAnnotationList {
  std::vector<KivoAnnotation> annotations;  // in service order, pages concatenated
  bool truncated = false;                   // the page cap left annotations unread
};

// The whole answer to one query whose "annotationType" is "annotationsQuery":
// the frame, or an error text with its status.
grafana::DataResponse queryKivoAnnotations(const ServiceCall& call, const grafana::DataQuery& query,
                                           const queryModel& model);

// The annotations starting within the range (both bounds included) that also
// match annotationFilter, a filter expression appended as it is.
base::Result<KivoAnnotationList> listKivoAnnotations(const ServiceCall& call, const grafana::TimeRange& range,
                                                     std::string_view annotationFilter);

// Fields "time", "timeEnd" (null without an end time), "title", "text",
// "tags", "annotationId", "annotationType", "state", then "runId" and
// "assetIds" only when some annotation has a run or an asset. Fails, naming
// the annotation, on a start or end time that is not RFC 3339.
base::Result<grafana::Frame> generateKivoAnnotationsFrame(std::span<const KivoAnnotation> annotations);

}  // namespace kivo
