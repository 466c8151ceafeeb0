# Run by CPack once the ZIP is made (CPACK_POST_BUILD_SCRIPTS): builds the
# installer beside it, prints the SHA-256 of both, writes SHA256SUMS and the
# winget and scoop manifests filled in from the version and the hashes, and
# checks the manifests.
set(dir "${CPACK_PACKAGE_DIRECTORY}")
set(VERSION "${CPACK_PACKAGE_VERSION}")
set(zip "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.zip$")
    set(zip "${file}")
  endif()
endforeach()
if(NOT zip)
  message(FATAL_ERROR "ReleaseManifests.cmake: no ZIP among ${CPACK_PACKAGE_FILES}")
endif()

set(installer "${dir}/${CPACK_WALLPAPER_INSTALLER_NAME}")
execute_process(
  COMMAND ${CMAKE_COMMAND} ${CPACK_WALLPAPER_INSTALLER_ARGS} "-DOUTFILE=${installer}"
          -P "${CPACK_WALLPAPER_SOURCE_DIR}/cmake/BuildInstaller.cmake"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the installer failed")
endif()

file(SHA256 "${zip}" ZIP_SHA256)
file(SHA256 "${installer}" INSTALLER_SHA256)
string(TOUPPER "${ZIP_SHA256}" ZIP_SHA256)
string(TOUPPER "${INSTALLER_SHA256}" INSTALLER_SHA256)
get_filename_component(zip_name "${zip}" NAME)
get_filename_component(installer_name "${installer}" NAME)
string(TOLOWER "${ZIP_SHA256}" zip_sum)
string(TOLOWER "${INSTALLER_SHA256}" installer_sum)
file(WRITE "${dir}/SHA256SUMS" "${zip_sum}  ${zip_name}\n${installer_sum}  ${installer_name}\n")
# CPack copies the ZIP there after this script.
message(STATUS "SHA-256 ${ZIP_SHA256}  ${dir}/${zip_name}")
message(STATUS "SHA-256 ${INSTALLER_SHA256}  ${installer}")

set(ZIP_URL "${CPACK_WALLPAPER_DOWNLOAD_URL}/${VERSION}/${zip_name}")
set(INSTALLER_URL "${CPACK_WALLPAPER_DOWNLOAD_URL}/${VERSION}/${installer_name}")
# CPack puts the files into a folder named like the ZIP.
set(ZIP_TOP_DIR "${CPACK_PACKAGE_FILE_NAME}")
foreach(name HOMEPAGE LICENSE PRODUCT_NAME PRODUCT_NAME_EN DESCRIPTION DESCRIPTION_EN PUBLISHER
             COPYRIGHT EXE_NAME)
  set(${name} "${CPACK_WALLPAPER_${name}}")
endforeach()

set(templates "${CPACK_WALLPAPER_SOURCE_DIR}/packaging")
set(winget "${dir}/manifests/winget/${VERSION}")
file(REMOVE_RECURSE "${winget}")
file(GLOB winget_templates "${templates}/winget/*.yaml.in")
foreach(template IN LISTS winget_templates)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${winget}/${name}" @ONLY)
endforeach()
set(scoop "${dir}/manifests/scoop/wallpaper-switcher.json")
configure_file("${templates}/scoop/wallpaper-switcher.json.in" "${scoop}" @ONLY)
message(STATUS "winget manifest: ${winget}")
message(STATUS "scoop manifest: ${scoop}")

if(NOT CPACK_WALLPAPER_PYTHON3)
  message(FATAL_ERROR "python3 is needed to check the manifests: run scripts/install-deps.sh")
endif()
execute_process(
  COMMAND "${CPACK_WALLPAPER_PYTHON3}" "${templates}/check_manifests.py"
          --version "${VERSION}" --winget "${winget}" --scoop "${scoop}"
          --installer "${installer}" --zip "${zip}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the manifests failed their check")
endif()
