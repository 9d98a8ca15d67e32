#include "base/libraries.h"

namespace qv::net {

// The system's libcurl: a Mac at a counter has nothing else installed.
// (Digest hashing takes CommonCrypto from libSystem: src/base/crypto_darwin.cpp.)
std::vector<const char*> CurlLibraryNames() { return {"/usr/lib/libcurl.4.dylib"}; }

// The system's libxml2, by its path: nothing outside the base system.
std::vector<const char*> XmlLibraryNames() { return {"/usr/lib/libxml2.2.dylib"}; }

}  // namespace qv::net
