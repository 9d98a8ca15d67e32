// Libraries loaded when a camera is first reached rather than when the
// program starts: libcurl (with its dependencies), and on Linux libcrypto
// (src/base/crypto_linux.cpp), each cost more to load than a whole ping
// exchange, and most launches use neither. Each table holds the functions
// the camera code calls; the getters load the library once (safe from any
// thread) and keep it for the life of the process.
#pragma once

#include <curl/curl.h>

#include <vector>

#include "base/error.h"

namespace qv::net {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// "cannot load libcurl: …" when missing.
Result<const CurlApi*> Curl();

// Limits a transfer to http and https, for the request and for redirects:
// the string options where the library takes them (7.85 and later), the
// older bitmask options where it refuses those; an error when it refuses
// both, so that no transfer goes on without the limit.
Error RestrictToHttp(const CurlApi* api, CURL* easy);

// Where the platform keeps libcurl, tried in order: on macOS only the
// system's own, so that nothing outside the base system is ever loaded.
std::vector<const char*> CurlLibraryNames();

// Where the platform keeps libxml2: on macOS only the system's own.
std::vector<const char*> XmlLibraryNames();

// Opens the first library of `names` that loads and keeps it open;
// "cannot load <what>: <reason>" when none does.
Result<void*> OpenLibrary(const char* what, const std::vector<const char*>& names);

// The address of `name` in `lib`, or nullptr.
void* LibrarySymbol(void* lib, const char* name);

// Points `slot` at the function `name` of `lib`; false when it is missing.
template <class F>
bool Bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(LibrarySymbol(lib, name));
  return slot != nullptr;
}

}  // namespace qv::net
