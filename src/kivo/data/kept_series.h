// How incremental refresh keeps a fetch's series between refreshes: each
// series split into its points by instant, so that a refresh can splice the
// new tail onto them. Not for use outside kivo/data/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo/records/data_records.h"

namespace kivo {

namespace kept {

// One values list: the series' own, or one bit-field element's. Point i is
// text[ends[i-1], ends[i]), each point's JSON followed by a comma, so that a
// run of points is one copy.
struct Points {
  std::string elementName;  // a bit-field element's name as JSON text
  std::string text;
  std::vector<int64_t> times;
  std::vector<uint32_t> ends;
};

struct Series {
  // A calculated channel's key is new with every plan; where the service
  // echoes it (channel ID, name) the kept metadata has it empty.
  queryResponseMetadata metadata;
  bool keyedId = false, keyedName = false;
  bool bitField = false;
  std::vector<Points> lists;
};

}  // namespace kept

struct KeptSeries {
  int64_t from = 0, to = 0;  // the range fetched
  std::vector<kept::Series> series;
};

// What an entry takes of the cache's bound.
size_t sizeOf(const KeptSeries& e);

}  // namespace kivo
