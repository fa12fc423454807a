# Installs the settings page's npm packages with `npm ci`, but only when node_modules does not
# already hold exactly what package-lock.json names: every build directory shares one
# node_modules, and a clean install takes a while.
#   cmake -DNPM=<npm> -DDIR=<frontend folder> -P npm-ci.cmake
set(lock "${DIR}/package-lock.json")
set(mark "${DIR}/node_modules/.zentrill-installed-lock.json")
if(EXISTS "${mark}")
  file(SHA256 "${lock}" want)
  file(SHA256 "${mark}" have)
  if(want STREQUAL have)
    return()
  endif()
endif()
message(STATUS "Settings page: npm ci")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (${rc})")
endif()
file(COPY_FILE "${lock}" "${mark}")
