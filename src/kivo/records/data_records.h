// The data endpoint's records: the request that the planners build and the
// fetch sends (kivoApi*), and the pages that the fetch reads (queryResponse*).
//
// Request records are written as JSON with members in declaration order;
// absent optionals are left out. Response records are decoded from a page
// buffer that the fetch keeps alive: a series' "values" stay undecoded, as a
// view into that buffer.
//
// Pure functions on plain records, safe from any thread. A page that is not
// valid JSON, or whose members have the wrong JSON type (a quoted number
// too), fails with Go's decoder text; invalid UTF-8 inside its strings reads
// as U+FFFD instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "kivo/records/data_types.h"

namespace kivo {

struct kivoApiChannel {
  std::string ChannelId;             // "channelId"
  std::optional<std::string> RunId;  // "runId", left out when absent
  bool operator==(const kivoApiChannel&) const = default;
};

struct kivoApiExpressionChannelReference {
  std::string ChannelReference;  // "channelReference": the name used in the expression
  std::string ChannelId;         // "channelId"
  bool operator==(const kivoApiExpressionChannelReference&) const = default;
};

struct kivoApiExpressionRequest {
  std::string Expression;                                                      // "expression"
  std::vector<kivoApiExpressionChannelReference> ExpressionChannelReferences;  // "expressionChannelReferences"
  bool operator==(const kivoApiExpressionRequest&) const = default;
};

struct kivoApiCalculatedChannel {
  std::string ChannelKey;                      // "channelKey"
  kivoApiExpressionRequest ExpressionRequest;  // "expression"
  std::optional<std::string> RunId;            // "runId", left out when absent
  bool CombineRunData = false;                 // "combineRunData", always written
  bool operator==(const kivoApiCalculatedChannel&) const = default;
};

// Exactly one of the two is set.
struct kivoApiGetDataSubQuery {
  std::optional<kivoApiChannel> Channel;                      // "channel"
  std::optional<kivoApiCalculatedChannel> CalculatedChannel;  // "calculatedChannel"
  bool operator==(const kivoApiGetDataSubQuery&) const = default;
};

// The body of one data request.
struct kivoApiGetDataQuery {
  // The batch, viewed: the record lives no longer than the sub-query list.
  std::span<const kivoApiGetDataSubQuery> Queries;  // "queries", never empty
  std::string StartTime;                            // "startTime", RFC 3339 with nanoseconds
  std::string EndTime;                              // "endTime"
  int64_t SampleMs = 0;                             // "sampleMs", 0 asks for raw points; always written
  int PageSize = 10000;                             // "pageSize"
  std::optional<std::string> PageToken;             // "pageToken", left out on the first page
};

// The wire form, members in the order above.
nlohmann::ordered_json toJson(const kivoApiChannel& channel);
nlohmann::ordered_json toJson(const kivoApiCalculatedChannel& channel);
nlohmann::ordered_json toJson(const kivoApiGetDataSubQuery& subQuery);
nlohmann::ordered_json toJson(const kivoApiGetDataQuery& query);

struct queryResponseAsset {
  std::string AssetId;  // "assetId"
  std::string Name;     // "name"
  bool operator==(const queryResponseAsset&) const = default;
};

// Empty strings when the series belongs to no run.
struct queryResponseRun {
  std::string RunId;  // "runId"
  std::string Name;   // "name"
  bool operator==(const queryResponseRun&) const = default;
};

struct queryResponseChannelEnumType {
  std::string Name;  // "name": the label of the value
  uint32_t Key = 0;  // "key": the value
  bool operator==(const queryResponseChannelEnumType&) const = default;
};

struct queryResponseChannelBitFieldElement {
  std::string Name;       // "name"
  int32_t Index = 0;      // "index"
  uint32_t BitCount = 0;  // "bitCount"
  bool operator==(const queryResponseChannelBitFieldElement&) const = default;
};

struct queryResponseChannel {
  std::string ChannelId;                                // "channelId"; a calculated channel's "channelKey"
  std::string Name;                                     // "name"
  std::vector<queryResponseChannelEnumType> EnumTypes;  // "enumTypes"
  std::vector<queryResponseChannelBitFieldElement> BitFieldElements;  // "bitFieldElements"
  bool operator==(const queryResponseChannel&) const = default;
};

struct queryResponseMetadata {
  std::string DataType;  // "dataType", such as "CHANNEL_DATA_TYPE_DOUBLE"
  // DataType's entry in the table of data types, set once when the page is
  // decoded; nullptr for a type outside the ten.
  const ChannelDataTypeInfo* Type = nullptr;
  int64_t SampledMs = 0;         // "sampledMs"
  queryResponseAsset Asset;      // "asset"
  queryResponseRun Run;          // "run"
  queryResponseChannel Channel;  // "channel"
  bool operator==(const queryResponseMetadata&) const = default;
};

// One series. Values is the raw JSON text of "values" (empty when the member
// is missing), a view into its page: valid while the page buffer lives.
struct queryResponseData {
  queryResponseMetadata Metadata;  // "metadata"
  std::string_view Values;         // "values"
};

// Bytes that follow the text in a decoded page buffer, so that any view into
// it (a series' Values) can be handed to simdjson in place.
inline constexpr size_t kPagePadding = 64;

// One page of the data endpoint's answer.
struct queryResponse {
  std::vector<queryResponseData> Data;  // "data", in the service's order
  std::string NextPageToken;            // "nextPageToken", empty on the last page
  std::string ErrorMessage;             // "message": the service reports a failure

  // Decodes the body held in `page`, in place. On success `page` ends with
  // kPagePadding spaces after the text (whose invalid UTF-8, if any, is now
  // U+FFFD), and every Values views it: keep `page` alive and unchanged for
  // as long as the result (moving the string is fine, its heap buffer
  // stays). On failure `page` holds the text again, without the padding,
  // and the error is the decoder's text (without a "json unmarshal" prefix).
  static base::Result<queryResponse> parse(std::string& page);
};

}  // namespace kivo
