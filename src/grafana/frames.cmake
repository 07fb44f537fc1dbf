# Data frames and their Arrow IPC file encoding, with their tests and fixtures.
set(_frames_src ${CMAKE_CURRENT_LIST_DIR})
set(_frames_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(_frames_gen ${CMAKE_CURRENT_BINARY_DIR}/frames_gen)

add_custom_command(
  OUTPUT ${_frames_gen}/grafana/arrow_schema_generated.h
  COMMAND flatbuffers::flatc --cpp --scoped-enums -o ${_frames_gen}/grafana ${_frames_src}/arrow_schema.fbs
  DEPENDS ${_frames_src}/arrow_schema.fbs
  COMMENT "flatc arrow_schema.fbs")

add_library(kivo_frames STATIC
  ${_frames_src}/frame.cc
  ${_frames_src}/arrow.cc
  ${_frames_gen}/grafana/arrow_schema_generated.h)
target_include_directories(kivo_frames PUBLIC ${_frames_root}/src PRIVATE ${_frames_gen})
target_link_libraries(kivo_frames PUBLIC fmt::fmt PRIVATE nlohmann_json::nlohmann_json flatbuffers::flatbuffers)

# Named frames that cover every element type and the awkward values; reused by
# the end-to-end tests of the QueryData path.
add_library(kivo_frame_fixtures STATIC ${_frames_root}/tests/frame_fixtures.cc)
target_include_directories(kivo_frame_fixtures PUBLIC ${_frames_root})
target_link_libraries(kivo_frame_fixtures PUBLIC kivo_frames)

add_executable(frame_fixture_dump ${_frames_root}/tests/frame_fixture_dump.cc)
target_link_libraries(frame_fixture_dump PRIVATE kivo_frame_fixtures nlohmann_json::nlohmann_json)

kivo_test(frames_test
  SOURCES ${_frames_src}/frame_test.cc ${_frames_src}/arrow_test.cc
  LIBS kivo_frames kivo_frame_fixtures flatbuffers::flatbuffers)
target_include_directories(frames_test PRIVATE ${_frames_gen})
add_dependencies(frames_test kivo_frames)
