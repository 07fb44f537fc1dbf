// Pages of the service's answers: every decoder takes any bytes without
// crashing, leaves the body's text as it was, and decides the same way each
// time, also after a different page went through its per-thread parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "kivo/records/records.h"

namespace {

// A page of another size and shape, decoded between the two decodes of an
// input so that state kept from page to page would show.
const std::string kOtherPage =
    R"({"assets":[{"assetId":"a1","name":"Pump \u00e9"},null],"runs":[{"runId":"r1","startTime":"2024-01-01T00:00:00Z"}],)"
    R"("channels":[{"channelId":"c1","dataType":"CHANNEL_DATA_TYPE_DOUBLE","extra":{"k":[1,2,{"x":null}]}}],)"
    R"("nextPageToken":"next"})";

template <class T>
void decidesAlike(std::string_view input, kivo::ParseResponse<T> decode, std::string_view name) {
  std::string first(input);
  auto a = decode(first);
  std::string other = kOtherPage;
  (void)decode(other);
  std::string second;
  second.reserve(input.size() + 256);  // spare capacity: the other padding path, if any
  second.assign(input);
  auto b = decode(second);

  if (first != input || second != input) fuzz::propertyFailed("decoding leaves the body as it was", name);
  if (a.has_value() != b.has_value()) fuzz::propertyFailed("decoding decides the same way each time", name);
  if (a ? (a->items != b->items || a->nextPageToken != b->nextPageToken) : a.error().text() != b.error().text())
    fuzz::propertyFailed("decoding gives the same page or error each time", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // List pages; data pages go through data_frame_fuzz, on to the frame.
  decidesAlike<kivo::Asset>(input, &kivo::listAssetsQueryResponse::parseResponse, "listAssetsQueryResponse");
  decidesAlike<kivo::Run>(input, &kivo::listRunsQueryResponse::parseResponse, "listRunsQueryResponse");
  decidesAlike<kivo::Channel>(input, &kivo::listChannelsQueryResponse::parseResponse, "listChannelsQueryResponse");
  return 0;
}
