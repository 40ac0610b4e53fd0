/*
 * Adds execute permission wherever read permission is granted on one regular file. It works
 * through a single descriptor, so the type check and the mode change apply to the same file.
 */
#include "kitbase/platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kitbase/platform/winerror.h"

namespace kitbase {

bool makeExecutable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        setLastErrorFromErrno();
    else if (!S_ISREG(st.st_mode))
        ok = false, setLastErrorFromErrno(EINVAL);
    if (ok) {
        // For example, mode 0640 gives exec bits 0110, so fchmod sets 0750. Setuid, setgid and
        // sticky bits are kept.
        const mode_t mode = st.st_mode & 07777;
        const mode_t exec = ((mode & S_IRUSR) ? S_IXUSR : 0) | ((mode & S_IRGRP) ? S_IXGRP : 0) |
                            ((mode & S_IROTH) ? S_IXOTH : 0);
        ok = fchmod(fd, mode | exec) == 0;
        if (!ok)
            setLastErrorFromErrno();
    }
    close(fd);
    return ok;
}

}  // namespace kitbase
