// Named data frames that exercise the Arrow encoding: every element type,
// nullable and not, nulls at the start, middle and end, empty strings, zero rows,
// no fields, many fields with duplicate names, NaN and the infinities, -0.0,
// integer extremes, instants before 1970, labels, and metadata with notices of
// each severity. Used by the frame round-trip tests and the QueryData
// end-to-end tests, which compare what an independent reader decodes.
#pragma once

#include <string>
#include <vector>

#include "grafana/frame.h"

namespace grafana {

struct FrameFixture {
  std::string name;  // also a file name stem: [a-z0-9_]
  Frame frame;
};

std::vector<FrameFixture> frameFixtures();

}  // namespace grafana
