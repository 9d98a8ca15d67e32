# Cross toolchain for the macOS compile-and-link check: Zig's clang targeting
# one macOS architecture, with libc++ and the macOS libc headers and
# libSystem stubs it carries. scripts/check-macos installs the toolchain and
# passes:
#   QV_ZIG                    the zig executable
#   QV_MACOS_ARCH             arm64 or x86_64: the slice this build makes
#   QV_MACOS_SYSROOT          a folder that stands for the Mac's libraries:
#                             usr/include links to this machine's headers of
#                             the libraries we use (nothing of its C library)
#                             and holds libjpeg-turbo's, usr/lib the static
#                             libjpeg built for the architecture and a text
#                             stub (.tbd) of the system's libcurl
#   QV_MACOS_TOOL_DIR         the compiler driver wrappers for the slice
#                             (they name the target, with the deployment
#                             target of CMakeLists.txt: Zig takes it only there)
set(CMAKE_SYSTEM_NAME Darwin)

foreach(var QV_ZIG QV_MACOS_ARCH QV_MACOS_SYSROOT QV_MACOS_TOOL_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set (scripts/check-macos sets it)")
  endif()
endforeach()
set(CMAKE_SYSTEM_PROCESSOR ${QV_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${QV_MACOS_ARCH})
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  QV_ZIG QV_MACOS_ARCH QV_MACOS_SYSROOT QV_MACOS_TOOL_DIR)

# Wrappers made by the script: "zig cc -target <arch>-macos.<version>",
# "zig c++ …", "zig ar", "zig ranlib".
set(CMAKE_C_COMPILER ${QV_MACOS_TOOL_DIR}/cc)
set(CMAKE_CXX_COMPILER ${QV_MACOS_TOOL_DIR}/c++)
set(CMAKE_AR ${QV_MACOS_TOOL_DIR}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${QV_MACOS_TOOL_DIR}/ranlib CACHE FILEPATH "" FORCE)

# The one framework header the code uses has a stand-in here (see its comment).
set(CMAKE_C_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/macos-check/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CMAKE_CURRENT_LIST_DIR}/macos-check/include")
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)

# Packages come from the check's own configs, never from the build machine.
set(CMAKE_FIND_ROOT_PATH ${QV_MACOS_SYSROOT} ${CMAKE_CURRENT_LIST_DIR}/macos-check)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/macos-check/nlohmann_json)
