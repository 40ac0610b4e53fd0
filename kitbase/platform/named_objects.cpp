#include "kitbase/platform/named_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "kitbase/platform/roots.h"
#include "kitbase/platform/utf8.h"
#include "kitbase/platform/winerror.h"

namespace kitbase {

namespace {

constexpr size_t kMaxFileName = 255;
// The objects folder is shared like /tmp.
constexpr mode_t kObjectsFolderMode = 01777;
// Opening an object's file while others create and remove it is retried this often.
constexpr int kOpenAttempts = 8;

// A holder of a named mutex may be probed by exists() for an instant; an attempt to
// own it is repeated this often before it counts as held by someone else.
constexpr int kOwnAttempts = 4;
constexpr auto kOwnRetryPause = std::chrono::milliseconds(2);

// Layout of an event file: the signalled word at offset 0. Byte-range locks (open
// file description locks, so they belong to the handle, not the process): byte 0
// serialises creating and opening, byte 1 is held shared by every open handle.
constexpr off_t kEventFileSize = 16;
constexpr off_t kGuardByte = 0;
constexpr off_t kPresenceByte = 1;

DWORD lastErrno() {
    int err = errno;
    return err ? winErrorFromErrno(err) : ERROR_INVALID_FUNCTION;
}

DWORD fail(DWORD code) {
    SetLastError(code);
    return code;
}

bool rangeLock(int fd, short type, off_t offset, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

// Whether a handle other than `fd` holds a lock on the byte.
bool rangeHeldByOther(int fd, off_t offset, bool& held) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return false;
    held = lock.l_type != F_UNLCK;
    return true;
}

// Makes the objects folder ready for use by every local user: 0 or an error code.
DWORD prepareObjectsFolder(const std::string& folder) {
    const std::string run = runFolder();
    errno = 0;
    if (!ensureFolder(run))
        return lastErrno();
    struct stat st = {};
    // Other users reach the objects through the run folder: an own run folder that
    // was made without search permission for them gets it (its entries keep their
    // own modes).
    if (stat(run.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0011) != 0011)
        chmod(run.c_str(), (st.st_mode & 07777) | 0011);
    if (mkdir(folder.c_str(), kObjectsFolderMode) != 0 && errno != EEXIST)
        return lastErrno();
    if (lstat(folder.c_str(), &st) != 0)
        return lastErrno();
    if (!S_ISDIR(st.st_mode))
        return ERROR_ACCESS_DENIED;
    if (st.st_uid == geteuid()) {
        // mkdir leaves out what the umask takes away.
        if ((st.st_mode & 07777) != kObjectsFolderMode && chmod(folder.c_str(), kObjectsFolderMode) != 0)
            return lastErrno();
        return ERROR_SUCCESS;
    }
    // A folder of another user could have our files replaced under us; root's is
    // trusted when nobody else may replace entries in it.
    bool othersMayWrite = (st.st_mode & 0022) != 0;
    if (st.st_uid != 0 || (othersMayWrite && (st.st_mode & S_ISVTX) == 0))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Opens the file of an object with `access` (O_RDONLY or O_RDWR). An existing file
// is opened as it is, without O_CREAT: in a shared sticky folder the kernel may
// refuse O_CREAT on another user's file, and an existing object keeps the security
// its creator gave it. A missing file is created with `creation`'s mode when that is
// given. -1 with errno set on failure; anything but a regular file is refused with
// EACCES.
int openObjectFile(const std::string& path, int access, const ObjectSecurity* creation) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno != ENOENT || !creation)
                return -1;
            fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(creation->mode));
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;  // made by someone else just now: open theirs
                return -1;
            }
            // The mode as asked, whatever the umask took away.
            if (fchmod(fd, static_cast<mode_t>(creation->mode)) != 0) {
                int err = errno;
                ::unlink(path.c_str());
                ::close(fd);
                errno = err;
                return -1;
            }
        }
        struct stat st = {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        return fd;
    }
    errno = EBUSY;
    return -1;
}

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

std::string namedObjectsFolder() {
    return runFolder() + "/objects";
}

DWORD namedObjectPath(const std::wstring& name, const char* kind, std::string& path) {
    if (name.empty())
        return fail(ERROR_INVALID_NAME);
    static const char hex[] = "0123456789ABCDEF";
    std::string file = std::string(kind) + "-";
    for (unsigned char c : wideToUtf8(name)) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
        if (plain) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += hex[c >> 4];
            file += hex[c & 0xF];
        }
    }
    if (file.size() > kMaxFileName)
        return fail(ERROR_FILENAME_EXCED_RANGE);
    const std::string folder = namedObjectsFolder();
    if (DWORD code = prepareObjectsFolder(folder))
        return fail(code);
    path = folder + "/" + file;
    return ERROR_SUCCESS;
}

// ---- named mutex ----

DWORD NamedMutexHandle::create(const std::wstring& name, std::unique_ptr<NamedMutexHandle>& out,
                               const ObjectSecurity* security) {
    out.reset();
    std::string path;
    if (DWORD code = namedObjectPath(name, "mutex", path))
        return code;
    const ObjectSecurity creation = security ? *security : ObjectSecurity{kPrivateObjectMode};
    // The lock needs no more than read access to the file.
    int fd = openObjectFile(path, O_RDONLY, &creation);
    if (fd < 0)
        return fail(lastErrno());
    std::unique_ptr<NamedMutexHandle> handle(new NamedMutexHandle(fd));
    for (int attempt = 0; attempt < kOwnAttempts; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(kOwnRetryPause);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            handle->owned_ = true;
            out = std::move(handle);
            SetLastError(ERROR_SUCCESS);
            return ERROR_SUCCESS;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(lastErrno());
    }
    out = std::move(handle);
    return fail(ERROR_ALREADY_EXISTS);
}

bool NamedMutexHandle::exists(const std::wstring& name) {
    std::string path;
    if (namedObjectPath(name, "mutex", path))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared probe: it never conflicts with another probe, only with an owner.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

NamedMutexHandle::~NamedMutexHandle() {
    release();
    ::close(fd_);
}

void NamedMutexHandle::release() {
    if (owned_)
        flock(fd_, LOCK_UN);
    owned_ = false;
}

// ---- named event ----

DWORD NamedEventHandle::create(const std::wstring& name, std::unique_ptr<NamedEventHandle>& out,
                               const ObjectSecurity* security) {
    const ObjectSecurity creation = security ? *security : ObjectSecurity{kPrivateObjectMode};
    return attach(name, &creation, out);
}

DWORD NamedEventHandle::open(const std::wstring& name, std::unique_ptr<NamedEventHandle>& out) {
    return attach(name, nullptr, out);
}

DWORD NamedEventHandle::attach(const std::wstring& name, const ObjectSecurity* creation,
                               std::unique_ptr<NamedEventHandle>& out) {
    out.reset();
    std::string path;
    if (DWORD code = namedObjectPath(name, "event", path))
        return code;
    const bool mayCreate = creation != nullptr;
    int fd = openObjectFile(path, O_RDWR, creation);
    if (fd < 0)
        return fail(lastErrno());
    auto giveUp = [fd](DWORD code) {
        ::close(fd);  // drops the locks this descriptor holds
        return fail(code);
    };
    if (!rangeLock(fd, F_WRLCK, kGuardByte, true))
        return giveUp(lastErrno());
    bool inUse = false;
    if (!rangeHeldByOther(fd, kPresenceByte, inUse))
        return giveUp(lastErrno());
    if (!inUse && !mayCreate)
        return giveUp(ERROR_FILE_NOT_FOUND);
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return giveUp(lastErrno());
    if (!inUse) {
        // Nobody holds it: whatever an earlier holder left behind is discarded.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, kEventFileSize) != 0)
            return giveUp(lastErrno());
    } else if (st.st_size < kEventFileSize) {
        if (ftruncate(fd, kEventFileSize) != 0)
            return giveUp(lastErrno());
    }
    if (!rangeLock(fd, F_RDLCK, kPresenceByte, false))
        return giveUp(lastErrno());
    rangeLock(fd, F_UNLCK, kGuardByte, false);
    void* map = mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return giveUp(lastErrno());
    out.reset(new NamedEventHandle(fd, static_cast<uint32_t*>(map)));
    DWORD code = inUse && mayCreate ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    SetLastError(code);
    return code;
}

NamedEventHandle::~NamedEventHandle() {
    munmap(word_, kEventFileSize);
    ::close(fd_);
}

void NamedEventHandle::set() {
    std::atomic_ref<uint32_t>(*word_).store(1);
    futex(word_, FUTEX_WAKE, INT_MAX, nullptr);
}

void NamedEventHandle::reset() {
    std::atomic_ref<uint32_t>(*word_).store(0);
}

NamedEventHandle::WaitResult NamedEventHandle::wait(DWORD ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::atomic_ref<uint32_t> word(*word_);
    for (;;) {
        if (word.load() != 0)
            return WaitResult::Signaled;
        timespec rest = {};
        const timespec* limit = nullptr;
        if (ms != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return WaitResult::Timeout;
            rest.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            rest.tv_nsec = static_cast<long>(left.count() % 1000000000);
            limit = &rest;
        }
        // Sleeps only while the word is still 0; a set in between makes it return.
        if (futex(word_, FUTEX_WAIT, 0, limit) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            SetLastError(lastErrno());
            return WaitResult::Failed;
        }
    }
}

}  // namespace kitbase
