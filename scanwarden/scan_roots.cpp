/*
 * Fills the scan roots from the platform's folder lookups, converting each narrow path to a wide
 * string and adding one entry per logical drive in the order the platform lists them.
 */
#include "scanwarden/scan_roots.h"

#include "kitbase/core/strings.h"
#include "kitbase/platform/known_folders.h"
#include "kitbase/platform/roots.h"

ScanRoots ScanRoots::fromPlatform() {
    ScanRoots roots;
    roots.windowsFolder = S2WS(kitbase::windowsFolder());
    roots.programFilesFolder = S2WS(kitbase::programFilesFolder());
    roots.currentUserProfile = S2WS(kitbase::activeUserProfileFolder());
    roots.allUsersFolder = S2WS(kitbase::programDataFolder());
    roots.bootDrive = S2WS(kitbase::bootDriveFolder());
    for (const auto& drive : kitbase::logicalDrives())
        roots.logicalDrives.push_back(S2WS(drive));
    return roots;
}
