// KivoDatasource::QueryData: the panel queries of one dashboard request.
#include "kivo/datasource.h"

namespace kivo {

base::Result<grafana::QueryDataResponse> KivoDatasource::QueryData(const base::Context&,
                                                                   const grafana::QueryDataRequest&) {
  return grafana::QueryDataResponse{};
}

}  // namespace kivo
