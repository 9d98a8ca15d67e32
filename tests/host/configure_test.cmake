# Configures the project in a build folder of its own (nothing is built) and
# checks what the settings make of the extension and of the host's allowed
# origins:
#   - with no settings, the extension lists no web page, carries the
#     development key, and the host allows exactly that key's extension;
#   - a key, several allowed origins and several web origins all arrive, the
#     key's id derived as Chrome derives it, and the Web Store folder has no key;
#   - malformed origins and keys stop the configure step with a message.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DGENERATOR=<name>
#         [-DPARENT_BUILD=<build folder>] -P configure_test.cmake
#
# Where the libraries were found for PARENT_BUILD (CMAKE_PREFIX_PATH, JPEG_*,
# CURL_*, OPENSSL_ROOT_DIR) is passed on, so the fresh configure finds them
# too (on a Mac, Homebrew's static libjpeg).
cmake_minimum_required(VERSION 3.20)

set(failures 0)
# check("<if() condition>" "<what failed>")
macro(check condition text)
  set(check_text "${text}")
  cmake_language(EVAL CODE "if(NOT (${condition}))
    message(SEND_ERROR \"FAILED: \${check_text}\")
    math(EXPR failures \"\${failures} + 1\")
  endif()")
endmacro()

set(forwarded "")
if(PARENT_BUILD AND EXISTS ${PARENT_BUILD}/CMakeCache.txt)
  file(STRINGS ${PARENT_BUILD}/CMakeCache.txt entries
       REGEX "^(CMAKE_PREFIX_PATH|JPEG_[A-Z_]+|CURL_[A-Z_]+|OPENSSL_ROOT_DIR):(PATH|FILEPATH|STRING)=.")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "-NOTFOUND$")
      string(REGEX REPLACE "^([^:]+):[A-Z]+=(.*)$" "-D\\1=\\2" arg "${entry}")
      string(REPLACE ";" "\\;" arg "${arg}")
      list(APPEND forwarded "${arg}")
    endif()
  endforeach()
  message(STATUS "passed on from ${PARENT_BUILD}: ${forwarded}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
# configure(<result> <output> <key> <allowed> <web>): each setting given
# unless it is "-"; lists separated by ",".
function(configure result_var output_var key allowed web)
  set(args "")
  foreach(setting KEY:EXTENSION_KEY ALLOWED:ALLOWED_ORIGIN WEB:WEB_ORIGINS)
    string(REPLACE ":" ";" pair "${setting}")
    list(GET pair 0 param)
    list(GET pair 1 name)
    string(TOLOWER "${param}" param)
    if(NOT "${${param}}" STREQUAL "-")
      string(REPLACE "," "\\;" value "${${param}}")
      list(APPEND args "-DQUORVANE_${name}=${value}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
                          -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF ${forwarded} ${args}
                  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${r} PARENT_SCOPE)
  # CMake wraps its messages: one blank between words.
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}${err}")
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()
# The origins the host is built with, and the made extension's manifest.
function(read_build origins_var manifest_var store_var)
  file(STRINGS ${WORK_DIR}/CMakeCache.txt line REGEX "^QUORVANE_HOST_ORIGINS:INTERNAL=")
  string(REGEX REPLACE "^[^=]*=" "" line "${line}")
  string(REPLACE "\\;" ";" line "${line}")
  set(${origins_var} "${line}" PARENT_SCOPE)
  file(READ ${WORK_DIR}/extension/manifest.json manifest)
  set(${manifest_var} "${manifest}" PARENT_SCOPE)
  set(store "{}")
  if(EXISTS ${WORK_DIR}/extension-store/manifest.json)
    file(READ ${WORK_DIR}/extension-store/manifest.json store)
  endif()
  set(${store_var} "${store}" PARENT_SCOPE)
endfunction()
function(read_id id_var)
  set(id "")
  if(EXISTS ${WORK_DIR}/extension-id.txt)
    file(STRINGS ${WORK_DIR}/extension-id.txt id)
  endif()
  set(${id_var} "${id}" PARENT_SCOPE)
endfunction()

file(STRINGS ${SOURCE_DIR}/extension/development-key.txt dev_key LIMIT_COUNT 1)
file(READ ${SOURCE_DIR}/tests/browser/extension/manifest.json test_manifest)
string(JSON test_key GET "${test_manifest}" key)
# The test extension's id as Chrome shows it (chrome://extensions).
set(test_origin "chrome-extension://ndkfkkebdloopehnjcibbcpkdkpcnpng/")

# 1. No settings.
configure(r out - - -)
check("r EQUAL 0" "default configure: ${out}")
if(r EQUAL 0)
  read_build(origins manifest store)
  string(JSON matches GET "${manifest}" externally_connectable matches)
  string(JSON n LENGTH "${manifest}" externally_connectable matches)
  check("n EQUAL 0" "default extension lists no web origin, has ${matches}")
  string(JSON key ERROR_VARIABLE error GET "${manifest}" key)
  check("key STREQUAL dev_key" "default extension carries the development key")
  read_id(dev_id)
  set(expected "chrome-extension://${dev_id}/")
  check("origins STREQUAL expected"
        "default host allows the development key's extension (${dev_id}), allows '${origins}'")
  string(JSON icon ERROR_VARIABLE error GET "${manifest}" icons 128)
  check("EXISTS ${WORK_DIR}/extension/${icon}" "the icons are in the extension folder")
  check("out MATCHES \"no web page can call the extension\"" "configure says no page can call it")
endif()

# 2. A key, two further origins (one repeating the key's), two web origins.
set(other "chrome-extension://aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb/")
configure(r out "${test_key}" "${other},${test_origin}" "https://weigh.example.com/*,http://127.0.0.1:8080/*")
check("r EQUAL 0" "configure with settings: ${out}")
if(r EQUAL 0)
  read_build(origins manifest store)
  set(expected "${test_origin};${other}")
  check("origins STREQUAL expected"
        "the key's origin first, each origin once: '${origins}'")
  read_id(id)
  check("id STREQUAL ndkfkkebdloopehnjcibbcpkdkpcnpng" "the id derived from the key: ${id}")
  string(JSON key GET "${manifest}" key)
  check("key STREQUAL test_key" "the extension carries the given key")
  string(JSON m0 GET "${manifest}" externally_connectable matches 0)
  string(JSON m1 GET "${manifest}" externally_connectable matches 1)
  check("m0 STREQUAL \"https://weigh.example.com/*\" AND m1 STREQUAL \"http://127.0.0.1:8080/*\""
        "both web origins listed: ${m0} ${m1}")
  string(JSON store_key ERROR_VARIABLE no_key GET "${store}" key)
  check("no_key" "the Web Store folder has no key")
  string(JSON s1 ERROR_VARIABLE error GET "${store}" externally_connectable matches 1)
  check("s1 STREQUAL \"http://127.0.0.1:8080/*\"" "the Web Store folder lists the web origins")
endif()

# 3. Settings that cannot work stop the configure step and say why.
# <key>|<allowed>|<web>|what the message says
set(bad_cases
  "${dev_key}|chrome-extension://ndkfkkebdloopehnjcibbcpkdkpcnpng||is not an extension origin"
  "${dev_key}|https://weigh.example.com/||is not an extension origin"
  "${dev_key}||<all_urls>|is not a match pattern for one site"
  "${dev_key}||*://*/*|is not a match pattern for one site"
  "${dev_key}||https://weigh.example.com|is not a match pattern for one site"
  "bm90IGEga2V5|||is not a public key"
  "not base64!|||is not base64 text")
foreach(c IN LISTS bad_cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 key)
  list(GET parts 1 allowed)
  list(GET parts 2 web)
  list(GET parts 3 said)
  configure(r out "${key}" "${allowed}" "${web}")
  string(SUBSTRING "${key}" 0 12 short)
  check("NOT r EQUAL 0" "refused: key ${short}..., allowed '${allowed}', web '${web}'")
  string(FIND "${out}" "${said}" at)
  check("NOT at EQUAL -1" "the message says '${said}': ${out}")
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
message(STATUS "all checks passed")
