/*
 * Sends the whole buffer by repeating send until every byte is out. It retries on EINTR and turns
 * a zero-byte send into EPIPE, so the loop cannot spin without progress.
 */
#include "kitbase/platform/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace kitbase {

bool sendAll(int socket, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EPIPE;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kitbase
