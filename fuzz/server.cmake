zt_fuzz(fuzz_router ${CMAKE_CURRENT_LIST_DIR}/router_fuzz.cpp zt_server)
