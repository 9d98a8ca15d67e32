#include "base/libraries.h"

namespace qv::net {

// The runtime libraries of libcurl4 and libssl3, by their shared-object names.
std::vector<const char*> CurlLibraryNames() { return {"libcurl.so.4"}; }
std::vector<const char*> CryptoLibraryNames() { return {"libcrypto.so.3", "libcrypto.so.1.1"}; }

}  // namespace qv::net
