#include "base/libraries.h"

namespace qv::net {

// libcurl comes with the system; libcrypto from Homebrew's openssl@3
// (Apple silicon, then Intel prefixes).
std::vector<const char*> CurlLibraryNames() { return {"/usr/lib/libcurl.4.dylib"}; }
std::vector<const char*> CryptoLibraryNames() {
  return {"/opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib",
          "/usr/local/opt/openssl@3/lib/libcrypto.3.dylib"};
}

}  // namespace qv::net
