// Process and file-system services the host needs.
#pragma once

#include <string>

namespace qv::host {

// The current working directory; empty when unknown.
std::string WorkingDir();
// `path` with every symbolic link resolved; empty on failure.
std::string ResolveLinks(const std::string& path);
// `path` made absolute against the working directory; empty on failure.
std::string MakeAbsolute(const std::string& path);
unsigned RealUserId();
// The HOME variable; empty when unset.
std::string HomeDir();

}  // namespace qv::host
