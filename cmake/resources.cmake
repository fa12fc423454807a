# Files built into the executable as GResources under /zentrill/: the sounds, the hook scripts,
# icons and the settings page. The bundle's file list is made from the folders at configure time,
# except the settings page's, which is listed at build time once the page is built
# (cmake/frontend.cmake).
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/frontend.cmake)

set(ZT_RES_DIRS
  "sounds=${CMAKE_SOURCE_DIR}/assets/sounds"
  "remote-hook=${CMAKE_SOURCE_DIR}/remote-hook"
  "icons=${CMAKE_SOURCE_DIR}/assets/icons"
  "guide=${CMAKE_SOURCE_DIR}/assets/guide")
if(NOT ZT_FRONTEND)
  list(APPEND ZT_RES_DIRS "frontend=${ZT_FRONTEND_DIST}")
endif()

set(lines "")
set(ZT_RES_FILES "")
foreach(entry IN LISTS ZT_RES_DIRS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 alias)
  list(GET pair 1 dir)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*")
  list(SORT files)
  foreach(f IN LISTS files)
    # Only what the program serves: no tests, no node_modules, no generator scripts.
    if(f MATCHES "(^|/)(test|tests|node_modules)/" OR f MATCHES "\\.(py|sh|md|json\\.lock)$" OR f MATCHES "(^|/)\\.")
      continue()
    endif()
    if(alias STREQUAL "remote-hook" AND NOT f MATCHES "^(install\\.js|hooks/notify-remote\\.js|hooks/fetch-files\\.js)$")
      continue()
    endif()
    string(APPEND lines "    <file alias=\"${alias}/${f}\">${dir}/${f}</file>\n")
    list(APPEND ZT_RES_FILES "${dir}/${f}")
  endforeach()
endforeach()
if(ZT_FRONTEND)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/zentrill.gresource.lines" CONTENT "${lines}")
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/zentrill.gresource.xml"
    COMMAND ${CMAKE_COMMAND} -DSTATIC=${CMAKE_BINARY_DIR}/zentrill.gresource.lines -DDIST=${ZT_FRONTEND_DIST}
            -DOUT=${CMAKE_BINARY_DIR}/zentrill.gresource.xml -P ${CMAKE_SOURCE_DIR}/cmake/gresource-xml.cmake
    DEPENDS "${CMAKE_BINARY_DIR}/zentrill.gresource.lines" "${ZT_FRONTEND_STAMP}"
            "${CMAKE_SOURCE_DIR}/cmake/gresource-xml.cmake"
    VERBATIM)
else()
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/zentrill\">\n")
  string(APPEND xml "${lines}  </gresource>\n</gresources>\n")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/zentrill.gresource.xml" CONTENT "${xml}")
endif()

add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/zentrill-resources.c"
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${CMAKE_BINARY_DIR}/zentrill-resources.c --generate-source
          --manual-register --c-name zentrill "${CMAKE_BINARY_DIR}/zentrill.gresource.xml"
  DEPENDS "${CMAKE_BINARY_DIR}/zentrill.gresource.xml" ${ZT_RES_FILES} ${ZT_FRONTEND_STAMP}
  VERBATIM)
add_library(zt_resources STATIC "${CMAKE_BINARY_DIR}/zentrill-resources.c")
target_link_libraries(zt_resources PUBLIC PkgConfig::GIO)
# The generated file has unused-parameter noise; it is not ours to fix.
target_compile_options(zt_resources PRIVATE -w)
