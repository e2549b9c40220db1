kv_add_test(context_test SOURCES context_test.cpp LIBS kv_core kv_test_fixtures kv_publish)
kv_add_test(commands_test SOURCES commands_test.cpp LIBS kv_core kv_test_fixtures kv_publish)
