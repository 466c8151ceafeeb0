# The public picture sources' answers are read with nlohmann-json (header
# only). Its package names the host's include folder, /usr/include on Debian,
# which must never reach the cross compiler: glibc's headers there would be
# found before mingw-w64's. A cross build gets the library's own folder
# alone, linked into the build tree.
find_package(nlohmann_json 3.10 REQUIRED)
if(CMAKE_CROSSCOMPILING)
  get_target_property(json_include_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  find_path(NLOHMANN_JSON_HEADERS nlohmann/json.hpp PATHS ${json_include_dirs}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(json_only ${CMAKE_BINARY_DIR}/nlohmann-json)
  file(MAKE_DIRECTORY ${json_only})
  file(CREATE_LINK ${NLOHMANN_JSON_HEADERS}/nlohmann ${json_only}/nlohmann SYMBOLIC)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${json_only})
endif()
