# The settings page: `npm ci` when the lockfile changes, then type check and Vite build into
# frontend/dist whenever a page source changes. The target frontend_dist stands for the built
# page; resources.cmake embeds whatever the build put in dist.
# With ZT_FRONTEND off, an existing frontend/dist is embedded as it is (no npm needed).
option(ZT_FRONTEND "build the settings page (npm, Vite)" ON)

set(ZT_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend")
set(ZT_FRONTEND_DIST "${ZT_FRONTEND_DIR}/dist")
set(ZT_FRONTEND_STAMP "")

if(ZT_FRONTEND)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS "${ZT_FRONTEND_DIR}/src/*")
  list(FILTER page_sources EXCLUDE REGEX "\\.test\\.tsx?$")
  set(page_inputs
    "${ZT_FRONTEND_DIR}/index.html" "${ZT_FRONTEND_DIR}/vite.config.ts" "${ZT_FRONTEND_DIR}/tsconfig.json"
    "${ZT_FRONTEND_DIR}/package.json" "${ZT_FRONTEND_DIR}/package-lock.json")
  # The page carries a copy of the application icon.
  if(EXISTS "${CMAKE_SOURCE_DIR}/assets/icons/appicon.png")
    list(APPEND page_inputs "${CMAKE_SOURCE_DIR}/assets/icons/appicon.png")
  endif()

  set(npm_stamp "${CMAKE_BINARY_DIR}/frontend/npm-ci.stamp")
  add_custom_command(
    OUTPUT "${npm_stamp}"
    COMMAND ${CMAKE_COMMAND} -DNPM=${NPM} -DDIR=${ZT_FRONTEND_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/npm-ci.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${npm_stamp}"
    DEPENDS "${ZT_FRONTEND_DIR}/package-lock.json" "${ZT_FRONTEND_DIR}/package.json"
            "${CMAKE_SOURCE_DIR}/cmake/npm-ci.cmake"
    COMMENT "Settings page: npm packages"
    VERBATIM)

  set(ZT_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend/dist.stamp")
  add_custom_command(
    OUTPUT "${ZT_FRONTEND_STAMP}"
    COMMAND ${NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch "${ZT_FRONTEND_STAMP}"
    WORKING_DIRECTORY "${ZT_FRONTEND_DIR}"
    DEPENDS "${npm_stamp}" ${page_sources} ${page_inputs}
    COMMENT "Settings page: type check and build into frontend/dist"
    VERBATIM)
  add_custom_target(frontend_dist DEPENDS "${ZT_FRONTEND_STAMP}")
endif()
