#include "kitbase/platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kitbase/platform/folder_reader.h"
#include "kitbase/platform/roots.h"

namespace kitbase {

namespace {

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Mount points in /proc/self/mounts use octal escapes for blanks and the like.
std::string unescapeMountPath(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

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
    if (!machineRoot().empty())
        return {bootDriveFolder()};
    std::vector<std::string> drives;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    std::vector<dev_t> seen;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, point, kind;
        if (!(fields >> source >> point >> kind) || isPseudoFileSystem(kind))
            continue;
        if (kind == "tmpfs" || kind == "ramfs" || kind == "overlay" || kind == "squashfs")
            continue;
        point = unescapeMountPath(point);
        struct stat st {};
        if (::stat(point.c_str(), &st) != 0 || std::find(seen.begin(), seen.end(), st.st_dev) != seen.end())
            continue;
        seen.push_back(st.st_dev);
        drives.push_back(withSlash(point));
    }
    if (drives.empty())
        drives.push_back("/");
    return drives;
}

std::string activeUserProfileFolder() {
    static std::mutex lock;  // the utmpx reader keeps state
    std::lock_guard<std::mutex> guard(lock);
    std::string console;
    std::string first;
    ::setutxent();
    while (const utmpx* entry = ::getutxent()) {
        if (entry->ut_type != USER_PROCESS || entry->ut_user[0] == '\0')
            continue;
        const std::string user(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
        const std::string line(entry->ut_line, ::strnlen(entry->ut_line, sizeof entry->ut_line));
        if (first.empty())
            first = user;
        if (console.empty() && (line.rfind("tty", 0) == 0 || line.rfind(":", 0) == 0))
            console = user;
    }
    ::endutxent();
    const std::string user = console.empty() ? first : console;
    return user.empty() ? std::string() : homeOf(user);
}

}  // namespace kitbase
