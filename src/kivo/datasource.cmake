set(K ${CMAKE_CURRENT_LIST_DIR})

add_library(kivo_datasource STATIC ${K}/datasource.cc)
target_link_libraries(kivo_datasource PUBLIC kivo_grafana kivo_api kivo_cache kivo_lookup)

kivo_test(datasource_test SOURCES ${K}/datasource_test.cc LIBS kivo_datasource PkgConfig::HTTPLIB)
