// What a planned query touches, as the editor's resolution resource reports
// it: the runs and channels its data sub-queries name, and the calculated
// channels they define.
//
// Every ID, name and expression read from the plan is trimmed of white space
// (Go's strings.TrimSpace) and left out when nothing remains. A pure function
// of the plan.
#pragma once

#include <string>
#include <vector>

#include "kivo/query/plan.h"

namespace kivo {

struct calculatedChannelMetadata {
  std::string Name;                           // "name"
  std::vector<std::string> SourceChannels;    // "sourceChannels": a channel ID per reference, in order
  std::string Expression;                     // "expression"
  std::string ExpressionDataType = "double";  // "expressionDataType"
  bool operator==(const calculatedChannelMetadata&) const = default;
};

struct PlanMetadata {
  std::vector<std::string> runIds;      // ascending bytes, no duplicates
  std::vector<std::string> channelIds;  // plain and reference channels alike; ascending, no duplicates
  std::vector<calculatedChannelMetadata> calculatedChannels;
};

// A calculated sub-query is named by its "channelKey", or by the table's
// channel name under that exact key when the table has a non-blank one;
// sub-queries without a name add nothing but their run. All sub-queries of
// one name share one entry, in first-seen order: the latest expression, and
// per reference slot the first channel seen, the slots starting afresh when
// a sub-query brings another number of references. Only entries with an
// expression and every slot filled are returned.
PlanMetadata collectPlanMetadata(const DataQueryPlan& plan);

}  // namespace kivo
