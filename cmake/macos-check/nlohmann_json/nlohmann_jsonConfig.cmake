# nlohmann/json for the macOS compile check: the header-only library from the
# build machine, seen through a folder that holds nothing else, so that the
# build machine's own C library headers never reach the macOS compile.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QV_MACOS_SYSROOT}/usr/include")
endif()
set(nlohmann_json_VERSION 3.11.2)
set(nlohmann_json_FOUND TRUE)
