# Installation layout and the Debian package (CPack). The version comes from the program itself.
include(GNUInstallDirs)
# Installing (and packaging) takes what is built, without building every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

file(STRINGS "${CMAKE_SOURCE_DIR}/src/app/cli.h" zt_version_line REGEX "kVersion = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" ZT_VERSION "${zt_version_line}")
if(NOT ZT_VERSION)
  message(FATAL_ERROR "could not read the program's version from src/app/cli.h")
endif()
set(ZT_DEB_VERSION "${ZT_VERSION}")
set(ZT_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")

set(pkg "${CMAKE_BINARY_DIR}/packaging")
configure_file(packaging/zentrill.desktop.in "${pkg}/zentrill.desktop" @ONLY)
configure_file(packaging/zentrill.service.in "${pkg}/zentrill.service" @ONLY)
configure_file(packaging/zentrill.1.in "${pkg}/zentrill.1" @ONLY)
configure_file(packaging/changelog.in "${pkg}/changelog" @ONLY)

# Debian wants the man page and changelog compressed, reproducibly (no name, no time stamp).
find_program(GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT "${pkg}/zentrill.1.gz" "${pkg}/changelog.gz"
  COMMAND ${GZIP} -9nkf "${pkg}/zentrill.1" "${pkg}/changelog"
  DEPENDS "${pkg}/zentrill.1" "${pkg}/changelog"
  VERBATIM)
add_custom_target(zt_packaging_files ALL DEPENDS "${pkg}/zentrill.1.gz" "${pkg}/changelog.gz")

install(TARGETS zentrill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The settings window, a private program of the package that zentrill starts (it looks in
# ../lib/zentrill/ from its own folder).
install(TARGETS zentrill-window RUNTIME DESTINATION lib/zentrill)
install(FILES "${pkg}/zentrill.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${pkg}/zentrill.service" DESTINATION lib/systemd/user)
install(FILES "${pkg}/zentrill.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${pkg}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The application icon at the usual theme sizes, rendered from the same source as the embedded one.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ZT_ICON_SIZES 16 24 32 48 64 128 256 512)
set(ZT_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(zt_icon_files "")
foreach(size IN LISTS ZT_ICON_SIZES)
  set(png "${ZT_ICON_DIR}/hicolor/${size}x${size}/apps/zentrill.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZT_ICON_DIR}/hicolor/${size}x${size}/apps"
    COMMAND ${RSVG_CONVERT} --format=png --width=${size} --height=${size} --output=${png}
            "${CMAKE_SOURCE_DIR}/assets/icons-src/appicon.svg"
    DEPENDS "${CMAKE_SOURCE_DIR}/assets/icons-src/appicon.svg"
    VERBATIM)
  list(APPEND zt_icon_files "${png}")
endforeach()
add_custom_target(zt_theme_icons ALL DEPENDS ${zt_icon_files})
add_dependencies(zt_packaging_files zt_theme_icons)
foreach(size IN LISTS ZT_ICON_SIZES)
  install(FILES "${ZT_ICON_DIR}/hicolor/${size}x${size}/apps/zentrill.png"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrill)
set(CPACK_PACKAGE_VERSION "${ZT_DEB_VERSION}")
set(CPACK_PACKAGE_VENDOR "Zentrill developers")
set(CPACK_PACKAGE_CONTACT "Zentrill developers <dev@zentrill.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sounds and desktop notifications for Claude Code hook events")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Zentrill runs a small HTTP server that hook scripts installed beside
Claude Code post each event to; it plays the sound of the active sound pack
and shows a desktop notification. It runs as a tray program with a settings
window, or headless as a user service, and deploys its hooks to this machine,
SSH hosts, Docker containers and WSL.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The linked libraries (GLib, ALSA, libsndfile, SQLite for the activity record...) are worked out
# from the executables.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded on first use rather than linked, so the library scan does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libssl3, libzip4")
# The local deployment runs the hook installer with Node.js.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs")
# A click on a notification brings the hook's terminal to the front with these, where installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client, zenity | kdialog, xdotool, tmux")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
