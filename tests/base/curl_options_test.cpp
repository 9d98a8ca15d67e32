// The http/https limit on every transfer against libraries of different
// ages: one that takes the string options, one from before 7.85 that only
// knows the bitmask options, and one that refuses both.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/libraries.h"

namespace qv::net {
namespace {

// What the stand-in library was asked, and what it refuses.
struct Library {
  bool knowsStrings = true;
  bool knowsBitmask = true;
  std::vector<std::string> set;
};
Library* current = nullptr;

CURLcode Setopt(CURL*, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc = CURLE_OK;
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) {
    const char* value = va_arg(args, const char*);
    if (current->knowsStrings) {
      current->set.push_back(std::to_string(option) + "=" + value);
    } else {
      rc = CURLE_UNKNOWN_OPTION;
    }
  } else {
    const long value = va_arg(args, long);
    if (current->knowsBitmask) {
      current->set.push_back(std::to_string(option) + "=" + std::to_string(value));
    } else {
      rc = CURLE_UNKNOWN_OPTION;
    }
  }
  va_end(args);
  return rc;
}

const char* Strerror(CURLcode) { return "An unknown option was passed in to libcurl"; }

TEST(CurlOptions, EveryLibraryAgeKeepsTransfersToHttpAndHttps) {
  CurlApi api{};
  api.easy_setopt = Setopt;
  api.easy_strerror = Strerror;
  const std::string mask = std::to_string(CURLPROTO_HTTP | CURLPROTO_HTTPS);
  const struct {
    const char* what;
    Library library;
    std::vector<std::string> set;
    std::string error;
  } cases[] = {
      {"7.85 and later", {true, true, {}}, {"10318=http,https", "10319=http,https"}, ""},
      {"before 7.85", {false, true, {}}, {"181=" + mask, "182=" + mask}, ""},
      {"neither",
       {false, false, {}},
       {},
       "libcurl refused to limit protocols to http and https: An unknown option was passed in to libcurl"},
  };
  for (const auto& c : cases) {
    Library library = c.library;
    current = &library;
    const Error e = RestrictToHttp(&api, nullptr);
    EXPECT_EQ(e.message(), c.error) << c.what;
    EXPECT_EQ(library.set, c.set) << c.what;
  }
  current = nullptr;
}

}  // namespace
}  // namespace qv::net
