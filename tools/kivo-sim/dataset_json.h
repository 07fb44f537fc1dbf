// The dataset as a JSON document: what `kivo-sim --dump-dataset` prints and
// what `--dataset FILE` reads back, so that a test can pin or hand-edit the
// records it runs against. Members missing from a file take defaults (a
// channel without "signal" gets a 1 s sine seeded from its ID).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dataset.h"
#include "expected.h"

namespace kivo::sim {

std::string dumpDataset(const Dataset& d);

// The arrays of a channel's enum table and bit-field elements as the
// service writes them in its answers: [{"name":..,"key":..}], [{"name":..,"index":..,"bitCount":..}].
void appendEnumTypes(std::string& out, const std::vector<EnumType>& types);
void appendBitFieldElements(std::string& out, const std::vector<BitFieldElement>& elements);
Expected<Dataset> loadDataset(std::string_view json);

}  // namespace kivo::sim
