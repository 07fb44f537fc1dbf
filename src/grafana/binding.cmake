set(G ${CMAKE_CURRENT_LIST_DIR})

add_library(kivo_log STATIC ${G}/log.cc)
target_link_libraries(kivo_log PUBLIC kivo_base nlohmann_json::nlohmann_json)

add_library(kivo_http STATIC ${G}/http_client.cc ${G}/http_options.cc ${G}/backend.cc)
target_link_libraries(kivo_http PUBLIC kivo_base kivo_log kivo_frames CURL::libcurl fmt::fmt)

add_library(kivo_grafana STATIC ${G}/convert.cc ${G}/instance_manager.cc ${G}/serve.cc)
target_link_libraries(kivo_grafana PUBLIC kivo_http kivo_frames kivo_proto gRPC::grpc++)

kivo_test(grafana_test SOURCES ${G}/http_client_test.cc ${G}/instance_manager_test.cc ${G}/log_test.cc
          LIBS kivo_grafana PkgConfig::HTTPLIB)
