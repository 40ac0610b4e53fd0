/*
 * Finds the active local user session and looks up user accounts, reading either the host's files
 * or the copies below the machine root. findSession lists the numeric ids in the login manager's
 * "sessions" folder and takes the first, in id order, whose record is active, local, on a seat and
 * of a known type. Only when that folder is missing does it fall back to the console logins of the
 * utmp file. Accounts come from a passwd file below the machine root when one exists, with groups
 * from the group file there; otherwise they come from the system's passwd lookups and group list.
 * sessionEnvironment then lays the account's and session's values over a base environment such as
 * currentEnvironment().
 */
#include "kitbase/platform/user_session.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "kitbase/platform/roots.h"

extern char** environ;

namespace kitbase {

namespace {

using Record = std::map<std::string, std::string>;

// A record file of KEY=VALUE lines; "#" lines are comments.
bool readRecord(const std::string& path, Record& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // A trailing carriage return is dropped, so files with CRLF line ends give the same
        // values.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The line is split at the first "=", so a value may itself hold "=". Lines with no "="
        // are skipped, and a key that appears again overwrites its earlier value.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

// A decimal number that fits `max`; false for anything else.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    // More than 20 digits never fit 64 bits, so such texts are refused before the loop. Leading
    // zeros are accepted ("007" gives 7). The callers' limits stay below 2^32, so value times ten
    // cannot overflow before the check after each digit.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max)
            return false;
    }
    return true;
}

bool isFolder(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first "wayland-N" socket of the runtime folder, by name.
std::string waylandSocketIn(const std::string& runtimeFolder) {
    std::string found;
    DIR* dir = opendir(runtimeFolder.c_str());
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Names such as "wayland-0.lock" are excluded by the dot test. Among the sockets that
        // remain, the smallest by string order wins, so "wayland-10" is taken before "wayland-2".
        if (name.rfind("wayland-", 0) != 0 || name.find('.') != std::string::npos)
            continue;
        struct stat st = {};
        if (stat((runtimeFolder + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            (found.empty() || name < found))
            found = name;
    }
    closedir(dir);
    return found;
}

// A session of the login manager's records that counts as the active local session
// of a user.
bool sessionFromRecord(const std::string& folder, DWORD id, UserSession& out) {
    Record session;
    if (!readRecord(folder + "/sessions/" + std::to_string(id), session))
        return false;
    static const std::set<std::string> localTypes = {"x11", "wayland", "mir", "tty"};
    // A record counts only when it is active, its class is empty or "user", its type is one of the
    // local types, it is not remote, and it has a seat.
    const bool active = session["ACTIVE"] == "1" || session["STATE"] == "active";
    const std::string& kind = session["CLASS"];
    if (!active || (!kind.empty() && kind != "user") || !localTypes.count(session["TYPE"]) ||
        session["REMOTE"] == "1" || session["SEAT"].empty())
        return false;
    unsigned long long uid = 0;
    // The limit uid_t(-1) - 1 refuses the all-ones id; with a 32-bit uid_t that means 4294967295
    // is rejected and 4294967294 is accepted.
    if (!parseNumber(session["UID"], static_cast<uid_t>(-1) - 1ull, uid))
        return false;
    // `out` is reset only after every check has passed, so a rejected record leaves the caller's
    // session unchanged.
    out = UserSession{};
    out.id = id;
    out.uid = static_cast<uid_t>(uid);
    out.display = session["DISPLAY"];
    Record user;
    // A missing user record leaves the runtime folder empty, and then no Wayland socket is
    // searched.
    if (readRecord(folder + "/users/" + std::to_string(uid), user))
        out.runtimeFolder = user["RUNTIME"];
    if (session["TYPE"] == "wayland" && !out.runtimeFolder.empty())
        out.waylandDisplay = waylandSocketIn(out.runtimeFolder);
    return true;
}

// The numeric session ids of the records, in order; false when there is no
// "sessions/" folder (the login manager keeps no records).
bool recordedSessionIds(const std::string& folder, std::vector<DWORD>& ids) {
    DIR* dir = opendir((folder + "/sessions").c_str());
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir)) {
        unsigned long long id = 0;
        // Non-numeric entries such as "." and ".." fail parseNumber and are skipped. The limit
        // keeps the all-ones DWORD out. Sorting lets the smallest matching id win.
        if (parseNumber(entry->d_name, 0xFFFFFFFEull, id))
            ids.push_back(static_cast<DWORD>(id));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return true;
}

std::string fieldText(const char* field, size_t size) {
    // utmp text fields are fixed-size and need not end in a NUL, so the length is bounded by the
    // field size.
    return std::string(field, strnlen(field, size));
}

// Logins on a console from the utmp file, in file order; `wanted` picks one by id
// (null: the first).
bool sessionFromUtmp(const DWORD* wanted, UserSession& out) {
    // The "e" in the mode sets close-on-exec on the descriptor.
    FILE* file = fopen(utmpFilePath().c_str(), "rbe");
    if (!file)
        return false;
    struct utmp entry;
    bool found = false;
    while (!found && fread(&entry, sizeof entry, 1, file) == 1) {
        if (entry.ut_type != USER_PROCESS || entry.ut_pid <= 0)
            continue;
        const std::string user = fieldText(entry.ut_user, sizeof entry.ut_user);
        const std::string line = fieldText(entry.ut_line, sizeof entry.ut_line);
        const std::string host = fieldText(entry.ut_host, sizeof entry.ut_host);
        // A console line is a "tty…" device, an X display such as ":0", or "console". The host
        // must be empty or a display name for the login to count as local.
        const bool console = line.rfind("tty", 0) == 0 || line.rfind(":", 0) == 0 || line == "console";
        const bool local = host.empty() || host[0] == ':';
        if (user.empty() || !console || !local)
            continue;
        // A login whose process is gone is a stale record.
        if (kill(entry.ut_pid, 0) != 0 && errno != EPERM)
            continue;
        // The session id is ut_session when it is positive; otherwise it is the login's process
        // id. For example, ut_session 0 with pid 1234 gives id 1234.
        const DWORD id = static_cast<DWORD>(entry.ut_session > 0 ? entry.ut_session : entry.ut_pid);
        if (wanted && *wanted != id)
            continue;
        UserAccount account;
        if (!lookupUserAccount(user, account))
            continue;
        out = UserSession{};
        out.id = id;
        out.uid = account.uid;
        // A display-named line such as ":0" is used as the display. Otherwise the host is used,
        // which here can only be empty or ":N".
        out.display = line[0] == ':' ? line : (!host.empty() ? host : std::string());
        // The runtime folder is the host's /run/user/<uid>, used only when it exists. This path
        // never sets a Wayland display.
        const std::string runtime = "/run/user/" + std::to_string(account.uid);
        if (isFolder(runtime))
            out.runtimeFolder = runtime;
        found = true;
    }
    fclose(file);
    return found;
}

bool findSession(const DWORD* wanted, UserSession& out) {
    const std::string folder = sessionRecordsFolder();
    std::vector<DWORD> ids;
    // utmp is consulted only when the records folder is absent. When the folder exists but no
    // record matches, the result is false.
    if (!recordedSessionIds(folder, ids))
        return sessionFromUtmp(wanted, out);
    for (DWORD id : ids) {
        if (wanted && *wanted != id)
            continue;
        if (sessionFromRecord(folder, id, out))
            return true;
    }
    return false;
}

// ---- accounts ----

// The account database below the machine root, when there is one.
std::string rootedAccountFile(const char* name) {
    // An empty machine root means the host databases are used. A rooted path is returned only when
    // that file exists.
    const std::string root = machineRoot();
    if (root.empty())
        return {};
    std::string path = root + "/etc/" + name;
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

void fillAccount(const passwd& entry, UserAccount& out) {
    out = UserAccount{};
    out.uid = entry.pw_uid;
    out.gid = entry.pw_gid;
    out.name = entry.pw_name ? entry.pw_name : "";
    out.home = entry.pw_dir ? entry.pw_dir : "";
    out.shell = entry.pw_shell ? entry.pw_shell : "";
}

// Groups from a group file: the primary group and every group that lists the user.
void groupsFromFile(const std::string& path, UserAccount& account) {
    // The primary group always comes first, even when the group file cannot be opened (for
    // example, an empty path when the root has no group file).
    account.groups = {account.gid};
    FILE* file = fopen(path.c_str(), "re");
    if (!file)
        return;
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    while (fgetgrent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // The primary group is skipped here so that it is not listed twice.
        if (entry.gr_gid == account.gid)
            continue;
        for (char** member = entry.gr_mem; member && *member; ++member) {
            if (account.name == *member) {
                account.groups.push_back(entry.gr_gid);
                break;
            }
        }
    }
    fclose(file);
}

void systemGroups(UserAccount& account) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    for (int attempt = 0; attempt < 4; ++attempt) {
        int n = count;
        // getgrouplist returns -1 when the array is too small and sets n to the count it needs.
        // The array then grows to the larger of n and double its size. For example, 32 slots with
        // n = 70 grows to 70.
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            account.groups = groups;
            return;
        }
        count = std::max(n, count * 2);
        groups.resize(static_cast<size_t>(count));
    }
    // After four failed tries only the primary group is kept.
    account.groups = {account.gid};
}

template <class Match>
bool accountFromFile(const std::string& path, const Match& match, UserAccount& out) {
    FILE* file = fopen(path.c_str(), "re");
    if (!file)
        return false;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    bool hit = false;
    // The first matching entry wins, and reading stops there.
    while (!hit && fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (match(entry)) {
            fillAccount(entry, out);
            hit = true;
        }
    }
    fclose(file);
    if (hit) {
        const std::string groupFile = rootedAccountFile("group");
        groupsFromFile(groupFile, out);
    }
    return hit;
}

template <class Lookup>
bool systemAccount(const Lookup& lookup, UserAccount& out) {
    // sysconf may give -1 or 0 when it has no limit; 16384 bytes is used then. On ERANGE the
    // buffer doubles, for at most six tries.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A nonzero code other than ERANGE, or no entry found, means no account.
        if (rc != 0 || !found)
            return false;
        fillAccount(entry, out);
        systemGroups(out);
        return true;
    }
    return false;
}

}  // namespace

std::string sessionRecordsFolder() {
    const std::string root = machineRoot();
    // With no machine root, the host's login-manager records are read; otherwise the copy below
    // the root is used.
    return root.empty() ? std::string("/run/systemd") : root + "/sessions/systemd";
}

std::string utmpFilePath() {
    const std::string root = machineRoot();
    return root.empty() ? std::string(_PATH_UTMP) : root + "/sessions/utmp";
}

bool findActiveUserSession(UserSession& out) {
    return findSession(nullptr, out);
}

bool findUserSession(DWORD id, UserSession& out) {
    return findSession(&id, out);
}

bool lookupUserAccount(uid_t uid, UserAccount& out) {
    const std::string file = rootedAccountFile("passwd");
    if (!file.empty())
        return accountFromFile(
            file, [uid](const passwd& entry) { return entry.pw_uid == uid; }, out);
    return systemAccount([uid](passwd* entry, char* buffer, size_t size,
                               passwd** found) { return getpwuid_r(uid, entry, buffer, size, found); },
                         out);
}

bool lookupUserAccount(const std::string& name, UserAccount& out) {
    if (name.empty())
        return false;
    const std::string file = rootedAccountFile("passwd");
    if (!file.empty())
        return accountFromFile(
            file, [&name](const passwd& entry) { return entry.pw_name && name == entry.pw_name; }, out);
    return systemAccount(
        [&name](passwd* entry, char* buffer, size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), entry, buffer, size, found);
        },
        out);
}

std::vector<std::string> sessionEnvironment(const UserSession& session, const UserAccount& account,
                                            const std::vector<std::string>& base) {
    // Base entries with any of these names are dropped. Each name is then added back only when its
    // value is not empty, so a session with no display removes a base "DISPLAY=:1" entirely.
    const std::pair<const char*, std::string> overlay[] = {
        {"HOME", account.home},
        {"USER", account.name},
        {"LOGNAME", account.name},
        {"SHELL", account.shell},
        {"XDG_RUNTIME_DIR", session.runtimeFolder},
        {"DISPLAY", session.display},
        {"WAYLAND_DISPLAY", session.waylandDisplay},
    };
    std::vector<std::string> env;
    for (const auto& entry : base) {
        // An entry without "=" is treated as a name in its own right.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overlay)
            replaced = replaced || name == o.first;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& o : overlay)
        if (!o.second.empty())
            env.push_back(std::string(o.first) + "=" + o.second);
    return env;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    // The result copies the process's current environment, one text per entry, in environ order.
    for (char** entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    return env;
}

}  // namespace kitbase
