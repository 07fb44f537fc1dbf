// The listing resources: one page of assets, runs or channels for the
// editor's pickers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "grafana/log.h"
#include "kivo/api/list.h"
#include "kivo/records/records.h"
#include "kivo/resources/answer.h"
#include "kivo/resources/resources.h"

namespace kivo {

namespace {

// A default and not a cap: it is sent when the request holds no usable limit, and a valid limit
// may exceed it.
constexpr int kPageSize = 200;

// Only the keys the editor reads; the service may send more.
nlohmann::ordered_json record(const Asset& a) { return {{"assetId", a.AssetId}, {"name", a.Name}}; }

// The argument's type picks the overload inside answerOnePage. ordered_json keeps the keys in the
// order written here, and that order shows in the answer's text.
nlohmann::ordered_json record(const Run& r) {
  return {{"runId", r.RunId},
          {"name", r.Name},
          {"clientKey", r.ClientKey},
          {"startTime", r.StartTime},
          {"stopTime", r.StopTime}};
}

nlohmann::ordered_json record(const Channel& c) {
  return {{"channelId", c.ChannelId},     {"name", c.Name}, {"assetId", c.AssetId},  {"assetName", c.AssetName},
          {"description", c.Description}, {"unit", c.Unit}, {"dataType", c.DataType}};
}

// Everything after the first "?" of the call's URL.
base::Result<Params> callParams(const grafana::CallResourceRequest& req) {
  const size_t mark = req.url.find('?');
  // "assets?limit=5" passes on "limit=5"; without a "?" the parser gets an empty view.
  return base::parseQuery(mark == std::string::npos ? std::string_view() : std::string_view(req.url).substr(mark + 1));
}

// Null both for a missing key and for a key without values. The pointer refers into params, so it
// must not be used once that entry is changed or erased.
const std::string* firstValue(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() || it->second.empty() ? nullptr : &it->second.front();
}

// The first "limit" as Go's strconv.Atoi reads it, when at least 1, however
// large: the service decides what it pages.
int64_t pageSizeOf(const Params& params) {
  const std::string* limit = firstValue(params, "limit");
  if (!limit) return kPageSize;
  std::string_view digits = *limit;
  // from_chars takes a minus but no plus, so one plus is dropped here. The digit check below then
  // turns away "-3", "+-3" and "++3" alike.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kPageSize;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A partial parse counts as none: "5x" stops at the x and gives 200, while "0012" is read to its
  // end and gives 12. A number beyond int64_t sets ec and gives 200 too.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return kPageSize;
  return n;
}

// (a)|(b\.c): any of the comma-separated names, literally. Pieces are kept
// as they are, empty ones too.
std::string namesPattern(std::string_view names) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t comma = names.find(',', start);
    // For the last piece comma is npos, and npos - start is at least what remains, so substr takes
    // the rest.
    const std::string_view piece = names.substr(start, comma - start);
    // start is 0 only for the first piece, as each later one begins behind a comma. "a," therefore
    // gives "(a)|()".
    if (start) out += '|';
    out += '(';
    for (char c : piece) {
      // Without the backslash the dot in "a.b" would match any character, so "axb" would be found
      // as well.
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    out += ')';
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// T follows from the parser the caller passes. A failed fetch or encoding returns its error before
// the sender is touched, so send is called once or not at all.
template <class T>
base::Status answerOnePage(const ServiceCall& call, grafana::CallResourceResponseSender& sender, const char* answerKey,
                           ListRequest request, ParseResponse<T> parseResponse) {
  auto items = handlePaginatedRequest(call, std::move(request), parseResponse);
  if (!items) return base::fail(std::move(items.error()));
  nlohmann::ordered_json answer{{answerKey, nullptr}};  // no records: null, not []
  // The first push_back turns the null into an array.
  for (const T& item : *items) answer[answerKey].push_back(record(item));
  auto body = encodeAnswer(answer);
  if (!body) return base::fail(std::move(body.error()));
  // The local variable answer hides the function of that name, hence the qualified call.
  return sender.send(kivo::answer(200, std::move(*body)));
}

}  // namespace

base::Status callResourceAssets(const base::Context& ctx, const grafana::HttpClient& client,
                                const grafana::CallResourceRequest& req, grafana::CallResourceResponseSender& sender) {
  auto params = callParams(req);
  if (!params) return base::fail(std::move(params.error()));
  // Read before the request is built, because building it moves the parameters away. "limit"
  // itself stays among them and goes out beside the page size.
  const int64_t pageSize = pageSizeOf(*params);
  return answerOnePage({ctx, client, req.pluginContext}, sender, "assets",
                       {"/api/v1/assets", std::move(*params), pageSize, 1}, &listAssetsQueryResponse::parseResponse);
}

base::Status callResourceRuns(const base::Context& ctx, const grafana::HttpClient& client,
                              const grafana::CallResourceRequest& req, grafana::CallResourceResponseSender& sender) {
  auto params = callParams(req);
  if (!params) return base::fail(std::move(params.error()));
  const int64_t pageSize = pageSizeOf(*params);
  return answerOnePage({ctx, client, req.pluginContext}, sender, "runs",
                       {"/api/v2/runs", std::move(*params), pageSize, 1}, &listRunsQueryResponse::parseResponse);
}

base::Status callResourceChannels(const base::Context& ctx, const grafana::HttpClient& client,
                                  const grafana::CallResourceRequest& req,
                                  grafana::CallResourceResponseSender& sender) {
  auto params = callParams(req);
  if (!params) return base::fail(std::move(params.error()));
  // Only the first value counts: when it is missing or empty the query stays as it came, even if a
  // second value holds a name.
  if (const std::string* names = firstValue(*params, "channelNames"); names && !names->empty()) {
    // Built before params changes, since names points into the entry that is erased below.
    std::string pattern = namesPattern(*names);
    grafana::log::debug("regex query", {{"regexQuery", pattern}});
    (*params)["searchTerm"] = {std::move(pattern)};
    // The names now travel as searchTerm alone; the other parameters, such as assetIds, are left
    // as they are.
    params->erase("channelNames");
  }
  const int64_t pageSize = pageSizeOf(*params);
  return answerOnePage({ctx, client, req.pluginContext}, sender, "channels",
                       {"/api/v1/channels:search", std::move(*params), pageSize, 1},
                       &listChannelsQueryResponse::parseResponse);
}

}  // namespace kivo
