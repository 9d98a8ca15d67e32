#include "base/libraries.h"

namespace qv::net {

// The runtime library of libcurl4, by its shared-object name.
std::vector<const char*> CurlLibraryNames() { return {"libcurl.so.4"}; }

// The runtime library of libxml2, by its shared-object name.
std::vector<const char*> XmlLibraryNames() { return {"libxml2.so.2"}; }

}  // namespace qv::net
