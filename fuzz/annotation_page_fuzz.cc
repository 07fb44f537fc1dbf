// A page of the service's annotations through its decoder and on to the
// annotations frame: the decoder takes any bytes without crashing, leaves
// the body as it was and decides alike each time (also after another page
// went through its per-thread parser); a decoded page gives a frame of one
// row per annotation in page order, or an error naming the annotation, and
// the same Arrow bytes on every encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "grafana/arrow.h"
#include "kivo/annotations/service_annotations.h"
#include "kivo/records/records.h"

namespace {

const std::string kOtherPage =
    R"({"annotations":[{"annotationId":"a1","name":"Valve \u00e9","startTime":"2024-01-01T00:00:00Z",)"
    R"("tags":["x",null],"assetIds":["as1"],"pending":true,"extra":{"k":[1,{"x":null}]}}],"nextPageToken":"n"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using Decoder = kivo::listKivoAnnotationsResponse;
  std::string first(input);
  auto a = Decoder::parseResponse(first);
  std::string other = kOtherPage;
  (void)Decoder::parseResponse(other);
  std::string second;
  second.reserve(input.size() + 256);  // spare capacity: the other padding path, if any
  second.assign(input);
  auto b = Decoder::parseResponse(second);

  if (first != input || second != input) fuzz::propertyFailed("decoding leaves the body as it was", "");
  if (a.has_value() != b.has_value()) fuzz::propertyFailed("decoding decides the same way each time", "");
  if (!a) {
    if (a.error().text() != b.error().text()) fuzz::propertyFailed("decoding fails alike each time", a.error().text());
    return 0;
  }
  if (a->items != b->items || a->nextPageToken != b->nextPageToken)
    fuzz::propertyFailed("decoding gives the same page each time", "");

  auto frame = kivo::generateKivoAnnotationsFrame(a->items);
  if (!frame) {
    // The failure names an annotation of the page.
    const std::string& text = frame.error().text();
    if (!text.starts_with("error parsing start_time for annotation ") &&
        !text.starts_with("error parsing end_time for annotation "))
      fuzz::propertyFailed("a frame fails only on a time", text);
    return 0;
  }
  for (const auto& f : frame->fields)
    if (f.size() != a->items.size()) fuzz::propertyFailed("one row per annotation", f.name());
  const grafana::Field& title = frame->fields.at(2);
  if (title.name() != "title") fuzz::propertyFailed("the third field is the title", title.name());
  for (size_t i = 0; i < a->items.size(); ++i)
    if (title.get<std::string_view>(i) != a->items[i].Name)
      fuzz::propertyFailed("rows in page order", std::to_string(i));
  auto x = grafana::encodeArrowFile(*frame), y = grafana::encodeArrowFile(*frame);
  if (x.has_value() != y.has_value() || (x && *x != *y)) fuzz::propertyFailed("Arrow encoding is deterministic", "");
  return 0;
}
