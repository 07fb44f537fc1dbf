// Incremental refresh's splitter: a refresh that fetches the whole range
// again as its tail answers with the points it split from the service's
// pages, rendered back into data page text. That round trip (split → render
// → decode into the wide frame) must give the frame of the pages as they
// came, or the same error, for series of any type and pages of any shape.
//
// Input: one byte of options (combine runs, group by name, enum display,
// whether the one sub-query is a calculated channel, whether it names a
// run), then the pages of the answer separated by NUL bytes. A stand-in
// service on loopback serves page 0 for a request without a page token and
// page N for the token "pN".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "grafana/arrow.h"
#include "grafana/log.h"
#include "kivo/data/incremental.h"
#include "kivo/frames/data_frame.h"
#include "kivo/records/data_records.h"
#include "tests/support/fake_service.h"
#include "tests/support/plugin_context.h"

namespace {

constexpr std::string_view kEnumDisplays[] = {"", "label", "both", "numeric"};
constexpr int64_t kFrom = int64_t{1'704'067'200} * 1'000'000'000;  // 2024-01-01T00:00:00Z
constexpr int64_t kTo = kFrom + int64_t{3600} * 1'000'000'000;

std::mutex pagesMu;
std::vector<std::string> pages;  // what the service answers this run

testsupport::FakeService& service() {
  static auto* s = new testsupport::FakeService([](const httplib::Request& req, httplib::Response& res, int) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    size_t n = 0;
    if (body.is_object() && body.contains("pageToken")) {
      const auto& token = body["pageToken"];
      std::string t = token.is_string() ? token.get<std::string>() : "";
      n = t.size() > 1 && t[0] == 'p' && t.find_first_not_of("0123456789", 1) == std::string::npos && t.size() < 6
              ? std::stoul(t.substr(1))
              : SIZE_MAX;
    }
    std::lock_guard lock(pagesMu);
    res.set_content(n < pages.size() ? pages[n] : R"({"data":[],"nextPageToken":""})", "application/json");
  });
  return *s;
}

const grafana::HttpClient& client() {
  static auto c = *grafana::HttpClient::create({});
  return *c;
}

struct Options {
  bool combineRuns, groupByChannelName;
  std::string_view enumDisplay;
};

std::string outcome(const base::Result<kivo::DataFetch>& fetched, const Options& o) {
  if (!fetched) return "fetch error: " + fetched.error().text();
  auto frame = kivo::generateDataFrame(fetched->data, {}, o.combineRuns, o.groupByChannelName, o.enumDisplay);
  if (!frame) return "frame error: " + frame.error().text();
  auto arrow = grafana::encodeArrowFile(*frame);
  return arrow ? std::move(*arrow) : "arrow error: " + arrow.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const grafana::ScopedLogCapture quiet;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const Options options{(flags & 1) != 0, (flags & 2) != 0, kEnumDisplays[(flags >> 2) & 3]};
  std::vector<std::string> input;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0;;) {
    size_t nul = rest.find('\0', at);
    input.emplace_back(rest.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  if (input.size() > 8) return 0;

  // The one sub-query answers the first series.
  std::string first = input[0];
  auto parsed = kivo::queryResponse::parse(first);
  if (!parsed || parsed->Data.empty()) return 0;
  const auto& meta = parsed->Data.front().Metadata;
  kivo::kivoApiGetDataSubQuery q;
  if (flags & 16) {
    q.CalculatedChannel.emplace();
    q.CalculatedChannel->ChannelKey = meta.Channel.ChannelId;
    if (flags & 32) q.CalculatedChannel->RunId = meta.Run.RunId;
  } else {
    q.Channel.emplace();
    q.Channel->ChannelId = meta.Channel.ChannelId;
    if (flags & 32) q.Channel->RunId = meta.Run.RunId;
  }
  {
    std::lock_guard lock(pagesMu);
    pages = std::move(input);
  }

  auto& s = service();
  const auto pc = testsupport::pluginContextFor(s.url());
  kivo::IncrementalSettings settings;
  settings.enabled = true;
  settings.overlapNanos = kTo - kFrom + 1;  // the whole range is fetched again as the tail
  kivo::RecentSeriesCache recent(settings, [] { return kTo; });
  const std::vector<kivo::kivoApiGetDataSubQuery> subQueries{q};
  const grafana::TimeRange range{kFrom, kTo};

  const base::Context ctx;
  const std::string asServed =
      outcome(kivo::fetchData({ctx, client(), pc}, recent, {subQueries, range, 0, {}}), options);
  const std::string roundTrip =
      outcome(kivo::fetchData({ctx, client(), pc}, recent, {subQueries, range, 0, {}}), options);
  if (asServed != roundTrip)
    fuzz::propertyFailed("split, rendered and decoded again, the pages give the same frame",
                         asServed.substr(0, 2000) + "\n--\n" + roundTrip.substr(0, 2000));
  return 0;
}
