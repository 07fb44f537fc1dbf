// Panel query documents: convertQueryIfNeeded never crashes, and the written
// form of any document it accepts reads back to the same model.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "grafana/log.h"
#include "kivo/query/migrate_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  grafana::ScopedLogCapture quiet;  // per input, so that the records do not pile up
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto model = kivo::convertQueryIfNeeded(raw);
  if (!model) return 0;

  const std::string written = kivo::toJson(*model).dump();
  auto back = kivo::convertQueryIfNeeded(written);
  if (!back) fuzz::propertyFailed("written form reads back", written + "\n" + back.error().text());
  if (!(*back == *model))
    fuzz::propertyFailed("written form reads back equal", written + "\nreads back as\n" + kivo::toJson(*back).dump());
  return 0;
}
