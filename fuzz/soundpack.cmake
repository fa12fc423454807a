zt_fuzz(fuzz_import_pack ${CMAKE_CURRENT_SOURCE_DIR}/import_pack_fuzz.cpp zt_soundpack)
