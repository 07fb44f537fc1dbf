// A data page through the whole data path: page decode, the wide frame,
// Arrow. Every series is read as each of the ten data types in turn, and
// each time the frame must keep what a frame promises: a strictly ascending
// time axis, fields of one length, the same Arrow bytes on every encode, and
// the same frame (or the same error) whichever point reader took the values.
//
// Input: one byte of options (combine runs, group by name, enum display),
// then the page.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "grafana/arrow.h"
#include "grafana/log.h"
#include "kivo/frames/data_frame.h"
#include "kivo/records/data_records.h"

namespace {

constexpr std::string_view kDataTypes[] = {
    "CHANNEL_DATA_TYPE_DOUBLE", "CHANNEL_DATA_TYPE_FLOAT",    "CHANNEL_DATA_TYPE_INT_32", "CHANNEL_DATA_TYPE_UINT_32",
    "CHANNEL_DATA_TYPE_BOOL",   "CHANNEL_DATA_TYPE_STRING",   "CHANNEL_DATA_TYPE_INT_64", "CHANNEL_DATA_TYPE_UINT_64",
    "CHANNEL_DATA_TYPE_ENUM",   "CHANNEL_DATA_TYPE_BIT_FIELD"};
constexpr std::string_view kEnumDisplays[] = {"", "label", "both", "numeric"};

struct Options {
  bool combineRuns;
  bool groupByChannelName;
  std::string_view enumDisplay;
};

// Arrow bytes of the frame, or the error text.
std::string outcome(const std::vector<kivo::queryResponseData>& series, const Options& o) {
  auto frame = kivo::generateDataFrame(series, {}, o.combineRuns, o.groupByChannelName, o.enumDisplay);
  if (!frame) return "error: " + frame.error().text();
  const auto& fields = frame->fields;
  if (fields.empty()) fuzz::propertyFailed("a frame has a time field", "no fields");
  const grafana::Field& time = fields.front();
  for (const auto& f : fields)
    if (f.size() != time.size()) fuzz::propertyFailed("the fields of a frame have one length", f.name());
  for (size_t i = 1; i < time.size(); ++i)
    if (time.get<int64_t>(i - 1) >= time.get<int64_t>(i))
      fuzz::propertyFailed("the time axis ascends strictly", std::to_string(i));
  auto a = grafana::encodeArrowFile(*frame), b = grafana::encodeArrowFile(*frame);
  if (a.has_value() != b.has_value() || (a ? *a != *b : a.error().text() != b.error().text()))
    fuzz::propertyFailed("Arrow encoding is deterministic", "");
  return a ? std::move(*a) : "arrow error: " + a.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const grafana::ScopedLogCapture quiet;  // notices are logged: keep the run's output readable
  if (size == 0) return 0;
  const Options options{(data[0] & 1) != 0, (data[0] & 2) != 0, kEnumDisplays[(data[0] >> 2) & 3]};
  std::string page(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = kivo::queryResponse::parse(page);
  if (!parsed) return 0;
  std::vector<kivo::queryResponseData> series = std::move(parsed->Data);

  // The same values with a blank in front: never the compact shape, so the
  // general reader takes every series.
  std::deque<std::string> spacedBuffers;
  std::vector<kivo::queryResponseData> spaced = series;
  for (auto& s : spaced) {
    if (s.Values.empty()) continue;
    spacedBuffers.push_back(" " + std::string(s.Values) + std::string(kivo::kPagePadding, ' '));
    s.Values = std::string_view(spacedBuffers.back()).substr(0, s.Values.size() + 1);
  }

  auto check = [&](const std::vector<kivo::queryResponseData>& a, const std::vector<kivo::queryResponseData>& b) {
    const std::string fast = outcome(a, options), general = outcome(b, options);
    if (fast != general) fuzz::propertyFailed("the compact and the general reader agree", fast + "\n--\n" + general);
    if (outcome(a, options) != fast) fuzz::propertyFailed("the frame is the same on every build", "");
  };
  check(series, spaced);
  for (std::string_view type : kDataTypes) {
    for (auto& s : series) s.Metadata.DataType = type;
    for (auto& s : spaced) s.Metadata.DataType = type;
    check(series, spaced);
  }
  return 0;
}
