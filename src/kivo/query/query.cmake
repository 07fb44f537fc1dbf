# Query documents: the model in its versions and the migration of old ones.
add_library(kivo_query STATIC
  ${CMAKE_CURRENT_LIST_DIR}/query_model.cc
  ${CMAKE_CURRENT_LIST_DIR}/migrate_query.cc)
target_link_libraries(kivo_query PUBLIC kivo_base kivo_log nlohmann_json::nlohmann_json fmt::fmt)

kivo_test(query_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrate_query_test.cc
  LIBS kivo_query)
