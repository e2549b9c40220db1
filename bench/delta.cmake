# The block-reuse benchmark: our content-defined blocks against zsync, casync and zchunk.
if(TARGET kv_test_servers)
  add_executable(kv-delta-bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/delta_bench.cpp)
  target_link_libraries(kv-delta-bench PRIVATE kv_download kv_install kv_publish kv_test_servers)
  add_dependencies(kv-delta-bench kvl-publish)
endif()
