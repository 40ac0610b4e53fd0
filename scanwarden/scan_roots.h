#pragma once
// The folders the whole-machine scan profiles start from, looked up when a profile
// runs. The service takes them from the platform; tests hand in their own.
#include <string>
#include <vector>

struct ScanRoots {
    std::wstring windowsFolder;
    std::wstring programFilesFolder;
    // Profile folder of the user of the active session; empty when there is none.
    std::wstring currentUserProfile;
    // The folder shared by all users (common application data).
    std::wstring allUsersFolder;
    std::wstring bootDrive;
    std::vector<std::wstring> logicalDrives;

    // The machine's own folders.
    static ScanRoots fromPlatform();
};
