# Arrow encoding speed of frames (ns per row).
add_executable(arrow_encode_bench ${CMAKE_CURRENT_LIST_DIR}/arrow_encode_bench.cc)
target_link_libraries(arrow_encode_bench PRIVATE kivo_frames benchmark::benchmark)
