// The data endpoint's records: the request that the planners build and the
// fetch sends (kivoApi*), and the pages that the fetch reads (queryResponse*).
//
// Request records are written as JSON with members in declaration order;
// absent optionals are left out. Response records are decoded from a page
// buffer that the fetch keeps alive: a series' "values" stay undecoded, as a
// view into that buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kivo
