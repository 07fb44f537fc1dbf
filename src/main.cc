// The plugin process: serves the Kivo datasource to Grafana until the host
// stops it.
#include "grafana/log.h"
#include "grafana/serve.h"
#include "kivo/datasource.h"

int main() {
  try {
    return grafana::serve(kivo::kPluginId, KIVO_PLUGIN_VERSION, kivo::NewKivoDatasource);
  } catch (const std::exception& e) {
    grafana::log::error(e.what());
    return 1;
  }
}
