// Where a launch's log goes. A build run from its own folder appends to
// kestrane-scale-log.txt in the working directory (Chrome starts a host in
// the folder that holds it). An installed host runs from a folder that
// belongs to the administrator and is shared by every user of the machine:
// it logs per user, in that user's own log folder, which it makes itself
// with the user's rights.
#pragma once

#include <string>

#include "base/error.h"
#include "host/platform.h"

namespace qv::host {

inline constexpr char kLogFileName[] = "kestrane-scale-log.txt";

// Whether the executable at `exec` (links resolved) is an installed host:
// it lies directly in one of InstalledHostDirs().
bool IsInstalled(const std::string& exec);

// Opens the log for appending: the user's own log for an installed host at
// `exec`, kestrane-scale-log.txt in the working directory otherwise. The
// error names the file (or folder) that could not be opened.
Result<int> OpenLog(const std::string& exec);

// Opens `file` for appending in the folder `dir.below` under `dir.base`,
// making the missing folders (0700) and the file (0600). `dir.base` is
// followed wherever its links lead; below it no symbolic link is followed.
// Every folder from `dir.base` down and the file must belong to the user the
// process runs as (a root process given another user's home refuses it), and
// the file must be a regular file.
Result<int> OpenUserLog(const UserLogDir& dir, const std::string& file);

}  // namespace qv::host
