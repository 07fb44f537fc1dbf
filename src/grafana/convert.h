// Conversion between the wire messages and the binding's own types.
//
// This is the one place where the binding's texts enter protocol strings:
// every string field of a reply, and every gRPC status message, leaves here
// as valid UTF-8 (invalid bytes become U+FFFD). Protobuf refuses to carry
// anything else, and the host would see a transport error in place of the
// text. Bytes fields (frames, resource bodies) go out exactly as given.
// Nothing here fails or throws on odd text.
#pragma once

#include <cstddef>
#include <string_view>

#include <grpcpp/support/status.h>

#include "backend.pb.h"
#include "base/error.h"
#include "grafana/backend.h"

namespace grafana {

PluginContext fromProto(const pluginv2::PluginContext& p);
QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p);
CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p);
CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p);

// kMaxResponseFrameBytes, or the host's GF_RESPONSE_LIMIT (bytes) from the
// plugin context's Grafana config when that is set and smaller.
size_t responseFrameLimit(const PluginContext& pluginContext);

// Frames become Arrow IPC files (a frame without a refId takes its
// response's); an unset status is 200 without an error, 500 with one. The
// query whose frames take the answer's frame bytes past maxFrameBytes gets
// status 400 and an error in place of its frames.
void toProto(QueryDataResponse& r, pluginv2::QueryDataResponse& out, size_t maxFrameBytes = kMaxResponseFrameBytes);
void toProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse& out);
void toProto(const CallResourceResponse& r, pluginv2::CallResourceResponse& out);

// A failed call as gRPC reports it to the host.
grpc::Status toGrpcStatus(grpc::StatusCode code, std::string_view message);

}  // namespace grafana
