/*
 * Keeps a process-wide count of holds per file identity, keyed by device and inode, behind one
 * mutex, so that deleteFile can refuse files this process holds. openHeldFile runs the opener and
 * records the hold while the mutex is locked, so a deleteFile on another thread finishes entirely
 * before the open or sees the hold. releaseHeldFile reads the key from the descriptor with fstat,
 * so it must run while the descriptor is still open. Each hold adds one to the count, and the
 * entry is removed when the count returns to zero.
 */
#include "kitbase/platform/held_files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "kitbase/platform/winerror.h"

namespace kitbase {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

// Maps each file identity to its number of outstanding holds; a key is present only while its
// count is at least one.
struct HeldFiles {
    std::mutex lock;
    std::map<FileKey, unsigned> holds;
};

// Never destroyed: files are released while the process ends.
HeldFiles& held() {
    static HeldFiles* files = new HeldFiles;
    return *files;
}

// Fails for a negative descriptor or a failed fstat, so an opener that returned -1 adds no hold.
bool keyOf(int fd, FileKey& key) {
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

// The caller must hold files.lock. operator[] starts a new key at 0, so the first hold stores 1.
void holdLocked(HeldFiles& files, int fd) {
    FileKey key;
    if (keyOf(fd, key))
        ++files.holds[key];
}

}  // namespace

int openHeldFile(const std::function<int()>& opener) {
    HeldFiles& files = held();
    std::lock_guard<std::mutex> guard(files.lock);
    int fd = opener();
    holdLocked(files, fd);
    return fd;
}

void holdFile(int fd) {
    HeldFiles& files = held();
    std::lock_guard<std::mutex> guard(files.lock);
    holdLocked(files, fd);
}

void releaseHeldFile(int fd) {
    FileKey key;
    if (!keyOf(fd, key))
        return;
    HeldFiles& files = held();
    std::lock_guard<std::mutex> guard(files.lock);
    auto it = files.holds.find(key);
    // A release with no matching hold finds no entry and changes nothing. A found count is at
    // least 1, so it never wraps below zero.
    if (it != files.holds.end() && --it->second == 0)
        files.holds.erase(it);
}

bool isFileHeld(const std::string& path) {
    struct stat st = {};
    // stat follows symbolic links, so a link that points to a held file reports it as held.
    if (stat(path.c_str(), &st) != 0)
        return false;
    HeldFiles& files = held();
    std::lock_guard<std::mutex> guard(files.lock);
    return files.holds.count({st.st_dev, st.st_ino}) != 0;
}

BOOL deleteFile(const std::string& path) {
    HeldFiles& files = held();
    // The lock is taken before lstat and kept through unlink, so openHeldFile cannot add a hold
    // between the check and the removal.
    std::lock_guard<std::mutex> guard(files.lock);
    struct stat st = {};
    // lstat checks the path itself: a symbolic link to a held file is its own inode and is removed
    // like any other file.
    if (lstat(path.c_str(), &st) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (files.holds.count({st.st_dev, st.st_ino}) != 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kitbase
