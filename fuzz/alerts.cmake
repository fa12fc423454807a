zt_fuzz(fuzz_decode ${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.cpp zt_alerts)
target_compile_definitions(fuzz_decode PRIVATE ZT_INTERNAL_ALERTS)
