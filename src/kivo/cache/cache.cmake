# Expiring typed cache and single-flight loading cache, with their tests.
set(_cache_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kivo_cache STATIC ${_cache_dir}/typed_cache.cc)
target_link_libraries(kivo_cache PUBLIC kivo_base kivo_log Threads::Threads)

# Labelled "tsan": the test script runs it under ThreadSanitizer too.
kivo_test(cache_test
  SOURCES ${_cache_dir}/typed_cache_test.cc ${_cache_dir}/typed_cache_with_loader_test.cc
  LIBS kivo_cache
  LABELS tsan)
