// Serving the plugin to the host: the go-plugin handshake on stdout, the
// gRPC services on a unix socket, and a clean stop on Shutdown or SIGTERM.
#pragma once

#include <string_view>

#include "grafana/backend.h"

namespace grafana {

// Serves until the host stops the process. Returns the process exit code:
// 0 after a clean stop, 1 when started outside a host or when serving fails.
// With Grafana's tracing on, calls are traced as the plugin's id and version.
int serve(std::string_view pluginId, std::string_view pluginVersion, InstanceFactory factory);

}  // namespace grafana
