// Conversion between the wire messages and the binding's own types.
#pragma once

#include "backend.pb.h"
#include "base/error.h"
#include "grafana/backend.h"

namespace grafana {

PluginContext fromProto(const pluginv2::PluginContext& p);
QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p);
CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p);
CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p);

// Frames become Arrow IPC files; an unset status is 200 without an error.
void toProto(QueryDataResponse& r, pluginv2::QueryDataResponse& out);
void toProto(const CallResourceResponse& r, pluginv2::CallResourceResponse& out);

}  // namespace grafana
