# Writes the GResource bundle's file list at build time: the lines made at configure time for
# the fixed folders, then every file of the built settings page, which exists only after the
# page's build step.
#   cmake -DSTATIC=<file lines> -DDIST=<frontend/dist> -DOUT=<xml> -P gresource-xml.cmake
file(READ "${STATIC}" lines)
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "${DIST} is empty: the settings page was not built")
endif()
foreach(f IN LISTS files)
  string(APPEND lines "    <file alias=\"frontend/${f}\">${DIST}/${f}</file>\n")
endforeach()
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/zentrill\">\n")
string(APPEND xml "${lines}  </gresource>\n</gresources>\n")
file(WRITE "${OUT}" "${xml}")
