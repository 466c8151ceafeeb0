# The Linux program's files under /usr and the .deb that carries them
# (`cpack -G DEB` in a build of the linux-release preset, scripts/build-deb.sh).
include(GNUInstallDirs)
find_program(RSVG_CONVERT rsvg-convert)

set(WALLPAPER_HOMEPAGE "https://github.com/vemrak/wallpaper-switcher" CACHE STRING "The project's web page")
# The window's picture in the repository, as software centres fetch it.
set(WALLPAPER_SCREENSHOT_URL
    "https://raw.githubusercontent.com/vemrak/wallpaper-switcher/main/docs/linux-window.png"
    CACHE STRING "Where software centres find the window's screenshot")
# The day of the build (SOURCE_DATE_EPOCH, when set, for a reproducible one).
string(TIMESTAMP WALLPAPER_RELEASE_DATE "%Y-%m-%d" UTC)
set(WALLPAPER_LICENSE "Proprietary" CACHE STRING "The licence named in the package manifests")
set(WALLPAPER_APP_ID "com.vemrak.WallpaperSwitcher")
# AppStream takes SPDX expressions only.
if(WALLPAPER_LICENSE STREQUAL "Proprietary")
  set(WALLPAPER_APPSTREAM_LICENSE "LicenseRef-proprietary")
else()
  set(WALLPAPER_APPSTREAM_LICENSE "${WALLPAPER_LICENSE}")
endif()

set(linux_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
configure_file(${linux_packaging}/${WALLPAPER_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${WALLPAPER_APP_ID}.metainfo.xml @ONLY)

install(TARGETS wallpaper-switcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${linux_packaging}/wallpaper-switcher-autostart DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linux_packaging}/${WALLPAPER_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${linux_packaging}/autostart.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/wallpaper-switcher)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${WALLPAPER_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${WALLPAPER_APP_ID}.svg)
# Pixel icons for the menus and software centres that do not draw SVG.
if(RSVG_CONVERT)
  foreach(size 48 128 256)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}/${WALLPAPER_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/packaging/icon.svg
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/icon.svg VERBATIM)
    list(APPEND linux_icons ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(linux_icons ALL DEPENDS ${linux_icons})
endif()
# Under the package's name, where Debian keeps a package's documents.
install(FILES README.md README.zh-CN.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/wallpaper-switcher)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wallpaper-switcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${WALLPAPER_PUBLISHER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${WALLPAPER_DESCRIPTION_EN}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${WALLPAPER_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${WALLPAPER_DESCRIPTION_EN}\n A small, slightly transparent window that changes the desktop wallpaper\n with pictures from five categories, on GNOME, KDE Plasma, XFCE, Cinnamon,\n MATE, sway and other X11 desktops. ${WALLPAPER_DESCRIPTION}.")
# The libraries it links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktops' own tools it calls: gsettings (GNOME, Cinnamon, MATE) and
# dbus-send (older Plasma); the others come with their desktops. A font with
# Chinese characters for the window's captions.
# HTTPS to the picture sources checks certificates against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, dbus-bin, fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xfconf, sway")
include(CPack)
