#pragma once
// The machine's well-known folders that whole-machine scans start from: the system's
// own folder (stands for the Windows folder), the boot drive, the mounted drives and
// the profile folder of the user of the active session. All follow KITBASE_ROOT like
// the other roots (roots.h). Paths are narrow UTF-8 with "/" separators.
#include <string>
#include <vector>

#include "kitbase/export.h"

namespace kitbase {

// ROOT/Windows, or "/usr" on the real system.
KITBASE_API std::string windowsFolder();
// The top of the boot drive: ROOT/ (with the trailing "/"), or "/".
KITBASE_API std::string bootDriveFolder();
// The drives a whole-machine scan walks, each with a trailing "/". Every mounted file
// system lies below the root folder, so this is bootDriveFolder() alone; a walk from
// it reaches every mount (walks leave out the pseudo file systems).
KITBASE_API std::vector<std::string> logicalDrives();
// The home folder of the user logged in at the console or the first logged-in user
// found (ROOT/home/<name> under KITBASE_ROOT); empty when nobody is logged in.
KITBASE_API std::string activeUserProfileFolder();

}  // namespace kitbase
