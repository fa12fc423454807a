zt_fuzz(fuzz_decode ${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.cpp zt_alerts)
