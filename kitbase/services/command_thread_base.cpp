/*
 * Runs one exchange of the command channel: main stores the socket, doPrerequisites receives the
 * request and prepares it, the subclass's handleCommand runs, and sendAnswer writes the answer,
 * while a scope guard closes the socket on every path. Receiving polls with an idle limit that is
 * bounded by an overall deadline and reads in chunks without blocking. socketError turns each
 * failure into the thread's last error in socket numbering. The fields sock, request and answer
 * are shared by these steps, so each main call overwrites the previous exchange.
 */
#include "kitbase/services/command_thread_base.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"

namespace {

// A peer that takes nothing of the answer for this long is given up.
constexpr int kSendIdleSeconds = 10;
// Bytes taken per receive call.
constexpr size_t kReceiveChunk = 64 * 1024;

// Records the socket error of errno as the thread's last error and returns it.
DWORD socketError(int err) {
    // SO_SNDTIMEO makes a stalled send fail with EAGAIN or EWOULDBLOCK, so these are reported as a
    // timeout (10060) rather than as would-block.
    DWORD code = (err == EAGAIN || err == EWOULDBLOCK) ? WSAETIMEDOUT : wsaErrorFromErrno(err);
    SetLastError(code);
    return code;
}

}  // namespace

CommandThreadBase::CommandThreadBase() = default;

CommandThreadBase::~CommandThreadBase() {
    disconnect();
}

std::string CommandThreadBase::Decrypt(const std::string& text) {
    return text;
}

std::string CommandThreadBase::Encrypt(const std::string& text) {
    return text;
}

bool CommandThreadBase::requestComplete(const std::string& received) {
    // The two-byte std::string is needed because a plain "\n\0" literal would end at its NUL, and
    // then only the line feed would be searched for.
    return received.size() >= kMaxRequest ||
           received.find_first_of(std::string("\n\0", 2)) != std::string::npos;
}

unsigned int CommandThreadBase::main(int socket, const std::wstring& address) {
    // Any negative value becomes -1, which doPrerequisites turns into kInvalidSocket and
    // disconnect skips.
    sock = socket < 0 ? -1 : socket;
    clientAddress = address;
    // The connection is closed however the exchange ends, an exception included.
    struct Closer {
        CommandThreadBase* self;
        ~Closer() { self->disconnect(); }
    } closer{this};
    unsigned int result = doPrerequisites();
    if (result == 0)
        result = sendAnswer(handleCommand());
    return result;
}

unsigned int CommandThreadBase::prepareRequest(const std::string& received) {
    answer = ERR_CMD_NOTEXECUTED;
    // With no NUL, find returns npos and substr keeps everything: "ping\0xx" gives "ping".
    request = Decrypt(received.substr(0, received.find('\0')));
    ttrim_all(request);
    requestW = S2WS(request);
    // Only logged: a short request still returns 0 and reaches handleCommand.
    if (request.size() < 4)
        __trace__.error(L"(%d) Invalid request: empty or too short string", sock);
    return 0;
}

std::string CommandThreadBase::answerBytes() {
    return Encrypt(answer) + "\n";
}

unsigned int CommandThreadBase::doPrerequisites() {
    answer = ERR_CMD_NOTEXECUTED;
    if (sock < 0) {
        __trace__.debug(L"(%d) Invalid socket received", -1);
        return kInvalidSocket;
    }
    std::string received;
    std::vector<char> buffer(kReceiveChunk);
    const auto start = std::chrono::steady_clock::now();
    while (!requestComplete(received)) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (elapsed >= kReceiveTotal) {
            DWORD code = socketError(ETIMEDOUT);
            __trace__.error(
                L"(%d) Recv failed: can not receive data while receiving command.Native code:%d:%ls", sock,
                code, tgetErrorString(code));
            return kReceiveFailed;
        }
        // Each poll waits the idle limit but never past the deadline: at 29,900 ms elapsed with
        // 240 ms idle, it waits 100 ms.
        auto wait = std::min(receiveIdle_.load(), kReceiveTotal - elapsed);
        pollfd p{sock, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        ssize_t n = -1;
        int err = ETIMEDOUT;
        if (ready > 0) {
            // Capping each read keeps received at or below kMaxRequest: with 1,499,990 bytes in,
            // only 10 more are asked for, and requestComplete then ends the loop.
            size_t room = std::min(buffer.size(), kMaxRequest - received.size());
            n = recv(sock, buffer.data(), room, MSG_DONTWAIT);
            err = errno;
            if (n < 0 && err == EINTR)
                continue;
        } else if (ready < 0) {
            err = errno;
        }
        if (n > 0) {
            received.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            break;  // the peer has closed its side: the request is whole
        // Silence after some data ends the request; silence before any is a failure.
        if (err == ETIMEDOUT && !received.empty())
            break;
        if (err == EAGAIN || err == EWOULDBLOCK)
            continue;  // readiness without data; the deadline still holds
        DWORD code = socketError(err);
        __trace__.error(L"(%d) Recv failed: can not receive data while receiving command.Native code:%d:%ls",
                        sock, code, tgetErrorString(code));
        return kReceiveFailed;
    }
    if (received.size() > kMaxRequest)
        received.resize(kMaxRequest);
    return prepareRequest(received);
}

unsigned int CommandThreadBase::sendAnswer(unsigned int result) {
    std::string data = answerBytes();
    timeval limit{kSendIdleSeconds, 0};
    // The limit applies to each blocking send call on its own; when it runs out, send fails with
    // EAGAIN, which socketError reports as a timeout.
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A send that writes zero bytes counts as a broken pipe and is reported as
            // WSAECONNRESET (10054).
            DWORD code = socketError(n < 0 ? errno : EPIPE);
            __trace__.debug(L"(%d) Send failed:OA_ERROR_CANT_SEND_DATA. Native code: %d:%ls", sock, code,
                            tgetErrorString(code));
            return kSendFailed;
        }
        sent += static_cast<size_t>(n);
    }
    return result;
}

void CommandThreadBase::disconnect() {
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
        // Resetting to -1 makes the second call, from the destructor after main's guard, do
        // nothing.
        sock = -1;
    }
}
