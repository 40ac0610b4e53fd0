/*
 * Lists the entries of a folder and finds the kind of file system a file lives on. FolderReader
 * opens the folder once by descriptor and records its device; each next() call then yields one
 * entry, typed by an fstatat against that descriptor and, for links, by the kind of the target.
 * fileSystemKindOfDevice scans /proc/self/mountinfo for the device's major:minor pair, and
 * isPseudoFileSystem checks a kind name against a fixed list.
 */
#include "kitbase/platform/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kitbase/platform/winerror.h"

namespace kitbase {

namespace {

EntryKind kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

}  // namespace

struct FolderReader::Impl {
    DIR* dir = nullptr;
    dev_t device = 0;
};

// Without followLink, O_NOFOLLOW makes the open fail when the path itself is a symbolic link. On
// any failure dir stays null, so good() is false and next() returns false.
FolderReader::FolderReader(const std::string& path, bool followLink) : impl_(std::make_unique<Impl>()) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        setLastErrorFromErrno();
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        impl_->device = st.st_dev;
    impl_->dir = ::fdopendir(fd);
    if (impl_->dir == nullptr) {
        setLastErrorFromErrno();
        ::close(fd);
    }
}

FolderReader::~FolderReader() {
    if (impl_->dir != nullptr)
        ::closedir(impl_->dir);
}

bool FolderReader::good() const {
    return impl_->dir != nullptr;
}

dev_t FolderReader::device() const {
    return impl_->device;
}

bool FolderReader::next(FolderEntry& out) {
    if (impl_->dir == nullptr)
        return false;
    for (;;) {
        const dirent* e = ::readdir(impl_->dir);
        if (e == nullptr)
            return false;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        out.name = e->d_name;
        out.kind = EntryKind::Unknown;
        out.target = EntryKind::Unknown;
        out.device = 0;
        struct stat st {};
        // A failed stat still yields the entry, with its name set, both kinds Unknown and device
        // 0; the last error tells why.
        if (::fstatat(::dirfd(impl_->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            setLastErrorFromErrno();
            return true;
        }
        out.device = st.st_dev;
        out.kind = kindOf(st.st_mode);
        if (out.kind == EntryKind::Link) {
            struct stat target {};
            // Flag 0 follows the link, so a dangling link leaves target Unknown.
            if (::fstatat(::dirfd(impl_->dir), e->d_name, &target, 0) == 0)
                out.target = kindOf(target.st_mode);
        }
        return true;
    }
}

std::string fileSystemKindOfDevice(dev_t device) {
    // /proc/self/mountinfo: id parent major:minor root mount-point options [tags] - kind source ...
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return {};
    char wanted[64];
    // For example, device 8:1 is matched as the text "8:1" in the third mountinfo field.
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != wanted)
            continue;
        // The kind is the first field after the " - " separator, because the optional tags before
        // it vary in number.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string kind;
        rest >> kind;
        return kind;
    }
    return {};
}

std::string fileSystemKind(const std::string& path) {
    struct stat st {};
    // For a link, this gives the file system that holds the link itself.
    if (::lstat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return {};
    }
    return fileSystemKindOfDevice(st.st_dev);
}

bool isPseudoFileSystem(const std::string& kind) {
    static const char* const kinds[] = {
        "proc",        "sysfs",      "devtmpfs",  "devpts", "cgroup",   "cgroup2",   "debugfs",
        "tracefs",     "securityfs", "pstore",    "bpf",    "configfs", "fusectl",   "mqueue",
        "binfmt_misc", "efivarfs",   "selinuxfs", "autofs", "nsfs",     "hugetlbfs", "rpc_pipefs",
    };
    for (const char* k : kinds)
        if (kind == k)
            return true;
    return false;
}

}  // namespace kitbase
