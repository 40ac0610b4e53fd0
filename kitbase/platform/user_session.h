#pragma once
// The logged-on users' sessions and accounts, for starting a program in the active
// user's session as that user.
//
// Sessions come from the login manager's records (systemd-logind's folder, one file
// of KEY=VALUE lines per session in "sessions/" and per user in "users/"); where
// that folder has no "sessions/" at all, from the utmp file. With a machine root set,
// both are read below it (ROOT/sessions/systemd and ROOT/sessions/utmp), and user
// accounts come from ROOT/etc/passwd and ROOT/etc/group when those exist; otherwise
// the real places (/run/systemd, /var/run/utmp, the system's account database).
#include <sys/types.h>

#include <string>
#include <vector>

#include "kitbase/export.h"
#include "kitbase/platform/wintypes.h"

namespace kitbase {

struct UserSession {
    DWORD id = 0;
    uid_t uid = 0;
    std::string display;         // X display (":0"), empty when none
    std::string waylandDisplay;  // Wayland socket name ("wayland-0"), empty when none
    std::string runtimeFolder;   // the user's XDG runtime folder, empty when unknown
};

struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;  // every group the user belongs to, the primary one included
};

// Where the login manager's records and the utmp file are read.
KITBASE_API std::string sessionRecordsFolder();
KITBASE_API std::string utmpFilePath();

// The active local session of a user: from the login manager's records, the first
// session (in the order of their numeric ids) that is active, of class "user", of a
// graphical or console type (x11, wayland, mir, tty), on a seat and not remote; from
// utmp, the first login on a console ("tty...", ":N", "console"). True when found.
KITBASE_API bool findActiveUserSession(UserSession& out);
// The session with the id, if it is still there (by the same rules).
KITBASE_API bool findUserSession(DWORD id, UserSession& out);

// The account of a user id / user name. True when found.
KITBASE_API bool lookupUserAccount(uid_t uid, UserAccount& out);
KITBASE_API bool lookupUserAccount(const std::string& name, UserAccount& out);

// The environment of a program started in the session as its user: `base` ("NAME=value"
// texts) overlaid with HOME, USER, LOGNAME, SHELL, XDG_RUNTIME_DIR, DISPLAY and
// WAYLAND_DISPLAY of the session and the account; a variable the session does not
// have (no display, no runtime folder) is removed from the base instead.
KITBASE_API std::vector<std::string> sessionEnvironment(const UserSession& session,
                                                        const UserAccount& account,
                                                        const std::vector<std::string>& base);
// The environment of the calling process as "NAME=value" texts.
KITBASE_API std::vector<std::string> currentEnvironment();

}  // namespace kitbase
