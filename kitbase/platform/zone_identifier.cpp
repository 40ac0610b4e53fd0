/*
 * Looks for the zone record first in the file's extended attribute, then in the sidecar file,
 * reading at most kMaxRecord bytes from either into one preallocated buffer.
 */
#include "kitbase/platform/zone_identifier.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kitbase {

namespace {

constexpr size_t kMaxRecord = 8 * 1024;
constexpr const char* kAttribute = "user.Zone.Identifier";
constexpr const char* kSidecarSuffix = ":Zone.Identifier";

}  // namespace

std::optional<std::string> readZoneIdentifier(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    std::string text(kMaxRecord, '\0');
    // An attribute larger than the 8 KiB buffer makes getxattr fail, so in that case the sidecar
    // is tried instead.
    const ssize_t size = getxattr(path.c_str(), kAttribute, text.data(), text.size());
    if (size >= 0) {
        text.resize(static_cast<size_t>(size));
        return text;
    }

    const int fd = open((path + kSidecarSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    size_t length = 0;
    // Reading stops at end of file or at 8 KiB; the rest of a longer sidecar is left unread.
    while (length < text.size()) {
        const ssize_t n = read(fd, text.data() + length, text.size() - length);
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(length);
    return text;
}

}  // namespace kitbase
