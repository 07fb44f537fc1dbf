// Test-only: a sender that keeps every answer of a resource call, in order.
#pragma once

#include <vector>

#include "grafana/backend.h"

namespace testsupport {

class RecordingSender : public grafana::CallResourceResponseSender {
 public:
  base::Status send(const grafana::CallResourceResponse& r) override {
    sent.push_back(r);
    return {};
  }
  std::vector<grafana::CallResourceResponse> sent;
};

}  // namespace testsupport
