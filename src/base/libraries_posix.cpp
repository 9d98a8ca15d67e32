#include <dlfcn.h>

#include <string>

#include "base/libraries.h"

namespace qv::net {

Result<void*> OpenLibrary(const char* what, const std::vector<const char*>& names) {
  std::string why;
  for (const char* name : names) {
    if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return {lib, Error()};
    const char* e = ::dlerror();
    why = e ? e : name;
  }
  return {nullptr, Error::New(std::string("cannot load ") + what + ": " + why)};
}

void* LibrarySymbol(void* lib, const char* name) { return ::dlsym(lib, name); }

namespace {

Result<const CurlApi*> LoadCurl() {
  auto lib = OpenLibrary("libcurl", CurlLibraryNames());
  if (!lib.ok()) return {nullptr, lib.error};
  void* l = lib.value;
  auto* api = new CurlApi{};  // kept: transfers may run until the process ends
  const bool ok =
      Bind(l, "curl_global_init", api->global_init) && Bind(l, "curl_easy_init", api->easy_init) &&
      Bind(l, "curl_easy_cleanup", api->easy_cleanup) && Bind(l, "curl_easy_setopt", api->easy_setopt) &&
      Bind(l, "curl_easy_getinfo", api->easy_getinfo) && Bind(l, "curl_easy_strerror", api->easy_strerror) &&
      Bind(l, "curl_multi_init", api->multi_init) && Bind(l, "curl_multi_cleanup", api->multi_cleanup) &&
      Bind(l, "curl_multi_add_handle", api->multi_add_handle) &&
      Bind(l, "curl_multi_remove_handle", api->multi_remove_handle) &&
      Bind(l, "curl_multi_perform", api->multi_perform) && Bind(l, "curl_multi_poll", api->multi_poll) &&
      Bind(l, "curl_multi_info_read", api->multi_info_read) &&
      Bind(l, "curl_multi_strerror", api->multi_strerror) && Bind(l, "curl_slist_append", api->slist_append) &&
      Bind(l, "curl_slist_free_all", api->slist_free_all) && Bind(l, "curl_url", api->url) &&
      Bind(l, "curl_url_cleanup", api->url_cleanup) && Bind(l, "curl_url_set", api->url_set) &&
      Bind(l, "curl_url_get", api->url_get) && Bind(l, "curl_url_strerror", api->url_strerror) &&
      Bind(l, "curl_free", api->free);
  // curl_url_strerror, the newest of these, came with 7.80.
  if (!ok) return {nullptr, Error::New("cannot load libcurl: libcurl 7.80 or later is needed")};
  if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return {nullptr, Error::New("cannot load libcurl: initialisation failed")};
  }
  return {api, Error()};
}

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<const CurlApi*> loaded = LoadCurl();
  return loaded;
}

}  // namespace qv::net
