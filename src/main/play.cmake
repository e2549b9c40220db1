# kv_play: starting the installed game and waiting for it (the play command's work).
add_library(kv_play STATIC ${CMAKE_CURRENT_LIST_DIR}/play.cpp)
target_link_libraries(kv_play PUBLIC kv_install kv_errors)
