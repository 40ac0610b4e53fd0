/*
 * Derives the folders that scans start from, using machineRoot(). When a root is set, each folder
 * is placed under it; otherwise the real-system default is used. activeUserProfileFolder reads the
 * utmpx login records under a local mutex and prefers a user whose terminal line starts with "tty"
 * or ":". It falls back to the first logged-in user and turns the chosen name into a home folder
 * through homeOf.
 */
#include "kitbase/platform/known_folders.h"

#include <pwd.h>
#include <utmpx.h>

#include <cstring>
#include <mutex>

#include "kitbase/platform/roots.h"

namespace kitbase {

namespace {

// Adds '/' only when it is missing: "/srv/m" becomes "/srv/m/", "/srv/m/" stays as it is, and ""
// becomes "/".
std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Under a root the password database is not consulted. Otherwise getpwnam_r is used with a
// 4096-byte buffer, and an error (including a buffer too small for the entry) or an unknown user
// gives an empty string.
std::string homeOf(const std::string& user) {
    const std::string root = machineRoot();
    if (!root.empty())
        return root + "/home/" + user;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return {};
    return found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::string windowsFolder() {
    const std::string root = machineRoot();
    return root.empty() ? std::string("/usr") : root + "/Windows";
}

std::string bootDriveFolder() {
    const std::string root = machineRoot();
    return root.empty() ? std::string("/") : withSlash(root);
}

std::vector<std::string> logicalDrives() {
    // Every mounted file system hangs below the root folder, and a walk from there
    // goes into each of them (leaving out the pseudo file systems): one drive.
    return {bootDriveFolder()};
}

std::string activeUserProfileFolder() {
    static std::mutex lock;  // the utmpx reader keeps state
    std::lock_guard<std::mutex> guard(lock);
    std::string console;
    std::string first;
    ::setutxent();
    while (const utmpx* entry = ::getutxent()) {
        // Only live login sessions with a user name count; boot, dead-process and similar records
        // are skipped.
        if (entry->ut_type != USER_PROCESS || entry->ut_user[0] == '\0')
            continue;
        // ut_user and ut_line need not end in a NUL when they fill their fields, so strnlen bounds
        // each copy to the field size.
        const std::string user(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
        const std::string line(entry->ut_line, ::strnlen(entry->ut_line, sizeof entry->ut_line));
        if (first.empty())
            first = user;
        // rfind(prefix, 0) == 0 is a prefix test: a line such as "tty1" or ":0" marks the console
        // user, and only the first such user is kept.
        if (console.empty() && (line.rfind("tty", 0) == 0 || line.rfind(":", 0) == 0))
            console = user;
    }
    ::endutxent();
    const std::string user = console.empty() ? first : console;
    return user.empty() ? std::string() : homeOf(user);
}

}  // namespace kitbase
