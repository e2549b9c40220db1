# kv_core: the launcher context and lock, the commands, the synchronize pipeline.
add_library(kv_core STATIC ${CMAKE_CURRENT_LIST_DIR}/context.cpp ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp)
target_link_libraries(kv_core PUBLIC kv_play kv_launcher kv_download kv_install kv_release kv_platform
                                     kv_errors nlohmann_json::nlohmann_json)
