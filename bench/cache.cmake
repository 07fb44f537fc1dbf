# Single-flight loading under concurrent callers.
add_executable(cache_bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cc)
target_link_libraries(cache_bench PRIVATE kivo_cache benchmark::benchmark)
