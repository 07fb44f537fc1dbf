# The Kivo service client: request executor, list requests, service records
# and filter builders, with their tests against a loopback stand-in service.
set(_api_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kivo_api STATIC
  ${_api_dir}/settings.cc
  ${_api_dir}/request.cc
  ${_api_dir}/records.cc
  ${_api_dir}/cel_utils.cc)
target_link_libraries(kivo_api PUBLIC kivo_base kivo_log kivo_http simdjson::simdjson
                      nlohmann_json::nlohmann_json fmt::fmt)

# KivoDatasource itself lives in kivo_datasource; the tests construct one.
kivo_test(api_test
  SOURCES ${_api_dir}/settings_test.cc ${_api_dir}/request_test.cc ${_api_dir}/list_test.cc
          ${_api_dir}/records_test.cc ${_api_dir}/cel_utils_test.cc
  LIBS kivo_api kivo_datasource PkgConfig::HTTPLIB)
