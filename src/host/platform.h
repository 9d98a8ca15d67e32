// What differs between the operating systems for the host: where the running
// executable was started from, where the browser looks for manifests, and
// whether the main thread's stack can grow.
#pragma once

#include <cstddef>
#include <string>

namespace qv::host {

// The executable's path as the system reports it at start; empty when unknown.
std::string LaunchPath();
// The system-wide manifest directory.
std::string SystemManifestDir();
// The per-user manifest directory, relative to the home directory.
std::string UserManifestSubdir();

// Lets the main thread's stack grow by at least `size` bytes beyond what it
// holds now, where the system allows that; false where it stays as it is.
// Linux grows it on demand up to the soft stack limit, which is raised as far
// as needed within the hard one; macOS sets it when the program starts.
bool GrowMainStack(std::size_t size);

}  // namespace qv::host
