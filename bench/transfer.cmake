# The transfer benchmark: our verified block download against curl, aria2c, zsync and
# sha256sum on the same archives served by nginx. Built with the test servers.
if(TARGET kv_test_servers)
  add_executable(kv-transfer-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
  target_link_libraries(kv-transfer-bench PRIVATE kv_download kv_publish kv_test_servers)
endif()
