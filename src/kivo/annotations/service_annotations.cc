/*
 * Answers an annotation query in two stages: a paged list request to the service, then a frame
 * filled column by column from the annotations read. queryKivoAnnotations runs the stages in order
 * and stops at the first failure, so a frame is returned only when the whole list was read and its
 * times parsed. Whether the page cap cut the list travels beside the annotations as a flag, which
 * the query step turns into a warning.
 */
#include "kivo/annotations/service_annotations.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/rfc3339.h"
#include "grafana/log.h"
#include "kivo/api/list.h"

namespace kivo {

namespace {

using grafana::FieldType;

// Page size times page cap, 1000 * 10 = 10000, derived here so that the figure in the notice
// follows a change to either limit.
constexpr int kMaxAnnotations = kAnnotationPageSize * kAnnotationMaxPages;

std::string truncatedNotice() {
  return fmt::format(
      "Only the first {} annotations are shown: the service has more for this time range and filter. Narrow the "
      "time range or the annotation filter to see the rest.",
      kMaxAnnotations);
}

// Both bounds apply to the start time. The user's filter goes on as written:
// stored dashboards were written against that binding, an or-filter included.
std::string filterExpression(const grafana::TimeRange& range, std::string_view annotationFilter) {
  std::string filter =
      fmt::format("start_time >= timestamp('{}') && start_time <= timestamp('{}')",
                  base::formatRfc3339Nano({range.fromNanos, 0}), base::formatRfc3339Nano({range.toNanos, 0}));
  // An empty filter must add nothing: a trailing && would leave the expression without its
  // right-hand term.
  if (!annotationFilter.empty()) fmt::format_to(std::back_inserter(filter), " && {}", annotationFilter);
  return filter;
}

// Each page travels through the list request as one item, so that the last
// page's token survives the loop: a token there means that the page cap, not
// the service, ended the list.
using AnnotationPage = Page<KivoAnnotation>;

// Wraps one parsed page as a list of one item. The outer token is for the paging loop; the inner
// page keeps its own for the cap check in listKivoAnnotations.
base::Result<Page<AnnotationPage>> parseWholePage(std::string& body) {
  auto page = listKivoAnnotationsResponse::parseResponse(body);
  if (!page) return base::fail(std::move(page.error()));
  // Copied, not moved, and before the page is moved away on the next line: both levels need the
  // token.
  std::string token = page->nextPageToken;
  return Page<AnnotationPage>{{std::move(*page)}, std::move(token)};
}

}  // namespace

base::Result<KivoAnnotationList> listKivoAnnotations(const ServiceCall& call, const grafana::TimeRange& range,
                                                     std::string_view annotationFilter) {
  Params params{{"filter", {filterExpression(range, annotationFilter)}}};
  auto pages = handlePaginatedRequest(
      call, {"/api/v1/annotations", std::move(params), kAnnotationPageSize, kAnnotationMaxPages}, parseWholePage);
  if (!pages) return base::fail(std::move(pages.error()));

  KivoAnnotationList list;
  size_t count = 0;
  for (const auto& page : *pages) count += page.items.size();
  list.annotations.reserve(count);
  for (auto& page : *pages) std::move(page.items.begin(), page.items.end(), std::back_inserter(list.annotations));
  // A tenth page with a token gives true, a tenth page with an empty one false. The empty check
  // must come first, since back() on no pages is undefined.
  list.truncated = !pages->empty() && !pages->back().nextPageToken.empty();
  return list;
}

base::Result<grafana::Frame> generateKivoAnnotationsFrame(std::span<const KivoAnnotation> annotations) {
  grafana::Field time("time", FieldType::Time);
  grafana::Field timeEnd("timeEnd", FieldType::Time, true);
  grafana::Field title("title", FieldType::String);
  grafana::Field text("text", FieldType::String);
  grafana::Field tags("tags", FieldType::String);
  grafana::Field annotationId("annotationId", FieldType::String);
  grafana::Field annotationType("annotationType", FieldType::String);
  grafana::Field state("state", FieldType::String);
  grafana::Field runId("runId", FieldType::String);
  grafana::Field assetIds("assetIds", FieldType::String);
  // The column order of the frame. Both loops walk this list, so a field left out here would be
  // filled but never reach the frame.
  grafana::Field* all[] = {&time,         &timeEnd,        &title, &text,  &tags,
                           &annotationId, &annotationType, &state, &runId, &assetIds};
  for (grafana::Field* field : all) field->reserve(annotations.size());

  // Known only after the last row, so both optional columns are filled throughout and dropped at
  // the end if nothing used them.
  bool anyRun = false;
  bool anyAsset = false;
  std::string joined;
  for (const KivoAnnotation& a : annotations) {
    auto start = base::parseRfc3339(a.StartTime);
    if (!start)
      return base::fail(start.error().wrap(fmt::format("error parsing start_time for annotation {}", a.AnnotationId)));
    time.append(start->unixNanos);
    // Each row appends once to each column, so a missing end time takes a null to keep the rows
    // aligned.
    if (a.EndTime.empty()) {
      timeEnd.appendNull();
    } else {
      auto end = base::parseRfc3339(a.EndTime);
      if (!end)
        return base::fail(end.error().wrap(fmt::format("error parsing end_time for annotation {}", a.AnnotationId)));
      timeEnd.append(end->unixNanos);
    }
    title.append(a.Name);
    text.append(a.Description);
    joined.clear();
    fmt::format_to(std::back_inserter(joined), "{}", fmt::join(a.Tags, ", "));
    tags.append(joined);
    annotationId.append(a.AnnotationId);
    annotationType.append(a.AnnotationType);
    state.append(a.State);
    runId.append(a.RunId);
    joined.clear();
    fmt::format_to(std::back_inserter(joined), "{}", fmt::join(a.AssetIds, ", "));
    assetIds.append(joined);
    anyRun = anyRun || !a.RunId.empty();
    anyAsset = anyAsset || !a.AssetIds.empty();
  }

  grafana::Frame frame;
  frame.name = "annotations";
  for (grafana::Field* field : all) {
    // Compared by address, because the list points at these very locals. The move below empties
    // them, so nothing may read a field after this loop.
    if ((field == &runId && !anyRun) || (field == &assetIds && !anyAsset)) continue;
    frame.fields.push_back(std::move(*field));
  }
  return frame;
}

grafana::DataResponse queryKivoAnnotations(const ServiceCall& call, const grafana::DataQuery& query,
                                           const queryModel& model) {
  auto list = listKivoAnnotations(call, query.timeRange, model.AnnotationFilter);
  if (!list) return stageFailed(list.error(), "error listing Kivo annotations: ");
  auto frame = generateKivoAnnotationsFrame(list->annotations);
  if (!frame) return stageFailed(frame.error(), "error generating Kivo annotations frame: ");
  if (list->truncated) {
    std::string notice = truncatedNotice();
    // Logged before the text is moved into the notice. The meta is created only in this branch, so
    // an uncut list yields a frame without one.
    grafana::log::warn(notice);
    frame->meta.emplace().notices.push_back({grafana::NoticeSeverity::Warning, std::move(notice)});
  }
  grafana::DataResponse response;
  response.frames.push_back(std::move(*frame));
  return response;
}

}  // namespace kivo
