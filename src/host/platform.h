// What differs between the operating systems for the host: where the running
// executable was started from, and where the browser looks for manifests.
#pragma once

#include <string>

namespace qv::host {

// The executable's path as the system reports it at start; empty when unknown.
std::string LaunchPath();
// The system-wide manifest directory.
std::string SystemManifestDir();
// The per-user manifest directory, relative to the home directory.
std::string UserManifestSubdir();

}  // namespace qv::host
