# Asset, run and channel resolution over the service client and the caches.
# kivo_datasource links this library; its test needs a whole instance.
set(_lookup_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kivo_lookup STATIC
  ${_lookup_dir}/channel_search_key.cc
  ${_lookup_dir}/asset_run_lookup.cc
  ${_lookup_dir}/channel_lookup.cc)
target_link_libraries(kivo_lookup PUBLIC kivo_api kivo_cache kivo_base kivo_log fmt::fmt)

# Labelled "tsan": the test script runs it under ThreadSanitizer too.
kivo_test(lookup_test
  SOURCES ${_lookup_dir}/asset_run_lookup_test.cc ${_lookup_dir}/channel_lookup_test.cc
          ${_lookup_dir}/lookup_caches_test.cc
  LIBS kivo_datasource PkgConfig::HTTPLIB
  LABELS tsan)
