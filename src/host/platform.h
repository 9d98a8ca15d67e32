// What differs between the operating systems for the host: where the running
// executable was started from, where the browser looks for manifests, where
// an installed host keeps a user's log, and whether the main thread's stack
// can grow.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::host {

// The executable's path as the system reports it at start; empty when unknown.
std::string LaunchPath();
// The system-wide manifest directory.
std::string SystemManifestDir();
// The per-user manifest directory, relative to the home directory.
std::string UserManifestSubdir();

// The folders an installed host runs from: the installer's own, and the one
// the README names for an install by hand. A host there logs per user.
std::vector<std::string> InstalledHostDirs();

// Where a user's own log folder lies: `base`, the user's home or the folder
// that stands in for part of it (links in it followed), then the folders
// `below` it, made when missing; the last of them is the host's own.
struct UserLogDir {
  std::string base;
  std::vector<std::string> below;
};
// Read from the environment of the running user; an error when there is no
// home to start from.
Result<UserLogDir> UserLogDirOf();

// Lets the main thread's stack grow by at least `size` bytes beyond what it
// holds now, where the system allows that; false where it stays as it is.
// Linux grows it on demand up to the soft stack limit, which is raised as far
// as needed within the hard one; macOS sets it when the program starts.
bool GrowMainStack(std::size_t size);

}  // namespace qv::host
