#include "kivo/frames/data_frame.h"

namespace kivo {

base::Result<grafana::Frame> generateDataFrame(std::span<const queryResponseData>, const CalculatedChannelTable&, bool,
                                               bool, std::string_view) {
  return base::fail("generateDataFrame: being built");
}

void checkInt64PrecisionLoss(grafana::Frame&) {}

}  // namespace kivo
