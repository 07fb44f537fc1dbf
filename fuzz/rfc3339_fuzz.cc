// RFC 3339 time text: whatever parses formats (in both layouts) to a text
// that parses back to the same instant and offset, and the data plane's
// fast path agrees with the full parser on every input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/go_text.h"
#include "base/rfc3339.h"
#include "check.h"

namespace {

void readsBack(const base::Time& t, const std::string& text, std::string_view layout) {
  auto back = base::parseRfc3339(text);
  if (!back) fuzz::propertyFailed(layout, base::quote(text) + ": " + back.error().text());
  if (!(*back == t))
    fuzz::propertyFailed(layout, base::quote(text) + " reads as " + std::to_string(back->unixNanos) + " offset " +
                                     std::to_string(back->offsetSeconds) + ", not " + std::to_string(t.unixNanos) +
                                     " offset " + std::to_string(t.offsetSeconds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = base::parseRfc3339(text);
  int64_t nanos = 0;
  const bool fast = base::parseRfc3339Nanos(text, nanos);
  if (fast != t.has_value() || (fast && nanos != t->unixNanos))
    fuzz::propertyFailed("parseRfc3339Nanos agrees with parseRfc3339", base::quote(text));
  if (!t) return 0;
  readsBack(*t, base::formatRfc3339Nano(*t), "RFC3339Nano form reads back the same time");
  readsBack(*t, base::formatRfc3339Fixed(*t, 9), "nine-digit form reads back the same time");
  return 0;
}
