# Install against the unpack tool alone (bench/install.sh runs it).
add_executable(kv-install-bench ${CMAKE_CURRENT_LIST_DIR}/install_bench.cpp)
target_link_libraries(kv-install-bench PRIVATE kv_install kv_publish)
