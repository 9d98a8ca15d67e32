# The companion extension: its id from its public key, the checks on the
# origins the build is given, and the extension folder made from
# extension/. Included by CMakeLists.txt and tests/CMakeLists.txt; run with
# -P it makes one extension folder (scripts/demo):
#
#   cmake -DOUT=<folder> -DKEY=<base64 DER> -DWEB_ORIGINS="<pattern;...>"
#         [-DID_FILE=<file>] -P cmake/extension.cmake

set(QUORVANE_EXTENSION_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../extension)
set(QUORVANE_EXTENSION_ICON_SIZES 16 32 48 128)

# quorvane_extension_id(<out> <key>): the id Chrome gives an extension whose
# manifest "key" is <key>, the base64 text of a DER public key: the first 32
# hexadecimal digits of SHA-256 over the DER bytes, with the digits 0-f
# written as the letters a-p. A key that is no public key fails the
# configure step.
function(quorvane_extension_id out key)
  string(REGEX REPLACE "[ \t\r\n]" "" key "${key}")
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "QUORVANE_EXTENSION_KEY is not base64 text (make one with "
      "`openssl genrsa 2048 | openssl rsa -pubout -outform DER | base64 -w0`)")
  endif()
  find_program(QUORVANE_OPENSSL openssl)
  if(NOT QUORVANE_OPENSSL)
    message(FATAL_ERROR "the openssl program is needed to read QUORVANE_EXTENSION_KEY")
  endif()
  string(SHA256 name "${key}")
  if(NOT QUORVANE_WORK_DIR)
    set(QUORVANE_WORK_DIR ${CMAKE_BINARY_DIR}/CMakeFiles)
  endif()
  set(der ${QUORVANE_WORK_DIR}/quorvane-key-${name}.der)
  file(WRITE ${der}.b64 "${key}")
  execute_process(COMMAND ${QUORVANE_OPENSSL} base64 -d -A -in ${der}.b64 -out ${der}
    RESULT_VARIABLE decoded OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${QUORVANE_OPENSSL} pkey -pubin -inform DER -in ${der} -noout
    RESULT_VARIABLE checked OUTPUT_QUIET ERROR_QUIET)
  if(checked EQUAL 0)
    file(SHA256 ${der} hash)
  endif()
  file(REMOVE ${der} ${der}.b64)
  if(NOT decoded EQUAL 0 OR NOT checked EQUAL 0)
    message(FATAL_ERROR "QUORVANE_EXTENSION_KEY is not a public key in base64 DER form (make one "
      "with `openssl genrsa 2048 | openssl rsa -pubout -outform DER | base64 -w0`)")
  endif()
  string(SUBSTRING "${hash}" 0 32 hash)
  set(id "")
  foreach(i RANGE 31)
    string(SUBSTRING "${hash}" ${i} 1 digit)
    string(FIND "0123456789abcdef" "${digit}" value)
    string(SUBSTRING "abcdefghijklmnop" ${value} 1 letter)
    string(APPEND id "${letter}")
  endforeach()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# quorvane_check_allowed_origins(<list>): each entry is an extension origin
# as Chrome compares it, chrome-extension://<32 letters a-p>/.
function(quorvane_check_allowed_origins origins)
  foreach(origin IN LISTS origins)
    if(NOT origin MATCHES "^chrome-extension://[a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p]/$")
      message(FATAL_ERROR "QUORVANE_ALLOWED_ORIGIN: \"${origin}\" is not an extension origin: "
        "write chrome-extension://<32-letter id>/ (the final slash too), entries separated by \";\"")
    endif()
  endforeach()
endfunction()

# quorvane_check_web_origins(<list>): each entry is a match pattern for one
# site: http, https or *, a host (no bare wildcard; *.example.com for its
# subdomains), an optional port (none: every port), a path.
function(quorvane_check_web_origins origins)
  foreach(origin IN LISTS origins)
    string(FIND "${origin}" "\"" quote)
    string(FIND "${origin}" "\\" backslash)
    if(NOT origin MATCHES "^(https?|\\*)://(\\*\\.)?[^/*:]+(:([0-9]+|\\*))?/.*$"
       OR NOT quote EQUAL -1 OR NOT backslash EQUAL -1)
      message(FATAL_ERROR "QUORVANE_WEB_ORIGINS: \"${origin}\" is not a match pattern for one site: "
        "write e.g. https://weigh.example.com/* (entries separated by \";\")")
    endif()
  endforeach()
endfunction()

# quorvane_quoted_list(<out> <list> <separator>): each entry in double
# quotes, joined by <separator> (nothing for an empty list); entries are
# checked beforehand to hold no quote or backslash.
function(quorvane_quoted_list out items separator)
  list(TRANSFORM items PREPEND "\"")
  list(TRANSFORM items APPEND "\"")
  list(JOIN items "${separator}" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# quorvane_make_extension(<folder> <key> <web origins>): the extension, ready
# to load unpacked or to pack: manifest.json (with "key" when <key> is not
# empty, "externally_connectable" listing <web origins>, none when empty),
# the service worker and the icons.
function(quorvane_make_extension dir key web_origins)
  quorvane_check_web_origins("${web_origins}")
  quorvane_quoted_list(matches "${web_origins}" ", ")
  set(QUORVANE_WEB_ORIGINS_JSON "[${matches}]")
  string(REGEX REPLACE "[ \t\r\n]" "" key "${key}")
  if(key)
    set(QUORVANE_EXTENSION_KEY_LINE "\n  \"key\": \"${key}\",")
  else()
    set(QUORVANE_EXTENSION_KEY_LINE "")
  endif()
  if(NOT PROJECT_VERSION)
    # Script mode: the version from the project() line.
    file(STRINGS ${QUORVANE_EXTENSION_SOURCE}/../CMakeLists.txt line REGEX "^project\\(")
    string(REGEX REPLACE ".* VERSION ([0-9.]+).*" "\\1" PROJECT_VERSION "${line}")
  endif()
  configure_file(${QUORVANE_EXTENSION_SOURCE}/manifest.json.in ${dir}/manifest.json @ONLY)
  configure_file(${QUORVANE_EXTENSION_SOURCE}/service_worker.js ${dir}/service_worker.js COPYONLY)
  foreach(size IN LISTS QUORVANE_EXTENSION_ICON_SIZES)
    configure_file(${QUORVANE_EXTENSION_SOURCE}/icons/icon-${size}.png ${dir}/icons/icon-${size}.png COPYONLY)
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT OUT)
    message(FATAL_ERROR "usage: cmake -DOUT=<folder> -DKEY=<base64 DER> -DWEB_ORIGINS=<patterns> "
      "[-DID_FILE=<file>] -P cmake/extension.cmake")
  endif()
  quorvane_make_extension("${OUT}" "${KEY}" "${WEB_ORIGINS}")
  if(ID_FILE)
    get_filename_component(QUORVANE_WORK_DIR "${ID_FILE}" DIRECTORY)
    quorvane_extension_id(id "${KEY}")
    file(WRITE "${ID_FILE}" "${id}\n")
  endif()
endif()
