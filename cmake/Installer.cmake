# The installer (`--target installer`) and what the package step adds to the
# ZIP: the installer too, the SHA-256 of both, and winget and scoop manifests.
# Included before CPack, whose configuration takes the CPACK_ variables below,
# and before the tests, which install under Wine.
find_program(MAKENSIS makensis)
if(NOT MAKENSIS)
  message(WARNING "makensis (nsis) not found: run scripts/install-deps.sh for the installer")
  set(MAKENSIS makensis)
endif()
find_program(PYTHON3 python3)

set(WALLPAPER_DOWNLOAD_URL "${WALLPAPER_PROJECT_URL}/releases/download"
    CACHE STRING "Where the release files are published: <url>/<version>/<file>")
set(WALLPAPER_HOMEPAGE "${WALLPAPER_PROJECT_URL}" CACHE STRING "The project's web page")
set(WALLPAPER_LICENSE "Proprietary" CACHE STRING "The licence named in the package manifests")

# Checks the hosts given to the installer (packaging/host_check.cpp).
set(WALLPAPER_HOST_CHECK ${CMAKE_BINARY_DIR}/packaging/host_check.exe)
configure_file(${PROJECT_SOURCE_DIR}/packaging/product.nsh.in
               ${CMAKE_BINARY_DIR}/packaging/product.nsh @ONLY)
# The ZIP's name (CPack's usual one, fixed here) and the installer's beside it.
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
set(WALLPAPER_INSTALLER_NAME "${CPACK_PACKAGE_FILE_NAME}-setup.exe")
set(WALLPAPER_INSTALLER_ARGS
  -DMAKENSIS=${MAKENSIS}
  -DNSI=${PROJECT_SOURCE_DIR}/packaging/installer.nsi
  -DPRODUCT_NSH=${CMAKE_BINARY_DIR}/packaging/product.nsh
  -DVERSION=${PROJECT_VERSION}
  -DPROGRAM=${CMAKE_BINARY_DIR}/window/${WALLPAPER_EXE_NAME}
  -DICON=${CMAKE_BINARY_DIR}/window/wallpaper-switcher.ico
  -DDOCS_DIR=${PROJECT_SOURCE_DIR}
  -DGUIDE_NSH=${WALLPAPER_GUIDE_NSH})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${WALLPAPER_INSTALLER_NAME}
  COMMAND ${CMAKE_COMMAND} ${WALLPAPER_INSTALLER_ARGS} -DOUTFILE=${CMAKE_BINARY_DIR}/${WALLPAPER_INSTALLER_NAME}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildInstaller.cmake
  DEPENDS wallpaper-switcher host_check guide ${WALLPAPER_GUIDE_HTML} ${WALLPAPER_GUIDE_NSH}
          ${PROJECT_SOURCE_DIR}/packaging/installer.nsi
          ${CMAKE_BINARY_DIR}/packaging/product.nsh
          ${CMAKE_BINARY_DIR}/window/wallpaper-switcher.ico
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/README.zh-CN.md
          ${PROJECT_SOURCE_DIR}/cmake/BuildInstaller.cmake
  COMMENT "Building the installer ${WALLPAPER_INSTALLER_NAME}"
  VERBATIM)
add_custom_target(installer DEPENDS ${CMAKE_BINARY_DIR}/${WALLPAPER_INSTALLER_NAME})

# The package step (CPack) runs cmake/ReleaseManifests.cmake once the ZIP is
# made; it reads these through CPackConfig.cmake.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReleaseManifests.cmake)
set(CPACK_WALLPAPER_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_WALLPAPER_INSTALLER_NAME ${WALLPAPER_INSTALLER_NAME})
set(CPACK_WALLPAPER_INSTALLER_ARGS "${WALLPAPER_INSTALLER_ARGS}")
set(CPACK_WALLPAPER_PYTHON3 ${PYTHON3})
set(CPACK_WALLPAPER_DOWNLOAD_URL ${WALLPAPER_DOWNLOAD_URL})
set(CPACK_WALLPAPER_HOMEPAGE ${WALLPAPER_HOMEPAGE})
set(CPACK_WALLPAPER_LICENSE ${WALLPAPER_LICENSE})
set(CPACK_WALLPAPER_PRODUCT_NAME ${WALLPAPER_PRODUCT_NAME})
set(CPACK_WALLPAPER_PRODUCT_NAME_EN ${WALLPAPER_PRODUCT_NAME_EN})
set(CPACK_WALLPAPER_DESCRIPTION ${WALLPAPER_DESCRIPTION})
set(CPACK_WALLPAPER_DESCRIPTION_EN ${WALLPAPER_DESCRIPTION_EN})
set(CPACK_WALLPAPER_PUBLISHER ${WALLPAPER_PUBLISHER})
set(CPACK_WALLPAPER_COPYRIGHT ${WALLPAPER_COPYRIGHT})
set(CPACK_WALLPAPER_EXE_NAME ${WALLPAPER_EXE_NAME})
