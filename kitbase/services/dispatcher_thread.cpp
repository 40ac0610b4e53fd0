/*
 * Runs a single-connection TCP listener on its own thread: main resolves the address, binds and
 * listens, then accepts clients one after another, hands each socket and peer address to the
 * command object and waits the pause before the next accept. stop, called from another thread,
 * raises stopping_, shuts the listening socket down under socketLock_ to break a blocked accept,
 * signals wake_ to end a pause and joins. socketLock_ is also the mutex of wake_, and the listener
 * publishes its socket under it so stop can reach it.
 */
#include "kitbase/services/dispatcher_thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/command_thread_base.h"

namespace {

// The socket error of a failed name resolution, in Windows numbering.
DWORD resolveError(int rc) {
    // Maps getaddrinfo failures to Windows socket error numbers; EAI_SYSTEM defers to errno, and
    // codes not listed become WSANO_DATA.
    switch (rc) {
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return WSAHOST_NOT_FOUND;
        case EAI_SYSTEM:
            return wsaErrorFromErrno(errno);
        default:
            return WSANO_DATA;
    }
}

void setReceiveTimeout(int socket, std::chrono::milliseconds limit) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds; e.g. 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

DispatcherThread::DispatcherThread(CommandThreadBase* handler, const std::wstring& address, int port)
    : Thread(nullptr, L"DispatcherThread"), address_(address), port_(port), handler_(handler) {}

DispatcherThread::~DispatcherThread() {
    stop();
}

void DispatcherThread::setPause(std::chrono::milliseconds pause) {
    pauseMs_.store(pause.count());
}

void DispatcherThread::stop() {
    stopping_.store(true);
    {
        // Only the listener thread closes its socket; waking its accept is enough.
        std::lock_guard<std::mutex> guard(socketLock_);
        // shutdown rather than close keeps the descriptor valid for the listener, which still uses
        // it and closes it itself.
        if (listenSocket_ >= 0)
            shutdown(listenSocket_, SHUT_RDWR);
    }
    wake_.notify_all();
    Thread::stop();
    // A long exchange may outlast the bounded wait: the command object is in use
    // until the thread has ended.
    join(-1);
}

void DispatcherThread::pause() {
    std::unique_lock<std::mutex> lock(socketLock_);
    // The wait releases socketLock_, so stop can take it meanwhile; the predicate ends the pause
    // early once stopping or no longer running.
    wake_.wait_for(lock, std::chrono::milliseconds(pauseMs_.load()),
                   [this] { return stopping_.load() || !isRunning(); });
}

void DispatcherThread::closeListenSocket() {
    std::lock_guard<std::mutex> guard(socketLock_);
    if (listenSocket_ >= 0) {
        shutdown(listenSocket_, SHUT_RDWR);
        close(listenSocket_);
        listenSocket_ = -1;
    }
}

int DispatcherThread::main() {
    __trace__.debug(L"Starting listening on addr: %ls  port:%d", address_, port_);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* resolved = nullptr;
    int rc =
        getaddrinfo(WS2S(address_).c_str(), I2S(static_cast<uint32_t>(port_)).c_str(), &hints, &resolved);
    int listenSocket = -1;
    if (rc != 0 || resolved == nullptr) {
        DWORD code = resolveError(rc);
        SetLastError(code);
        __trace__.error(L"Can't retrieve host information (getaddrinfo). Native code = %d:%ls", code,
                        tgetErrorString(code));
    } else {
        listenSocket =
            socket(resolved->ai_family, resolved->ai_socktype | SOCK_CLOEXEC, resolved->ai_protocol);
        if (listenSocket < 0)
            __trace__.error(
                L"Can't start server on given addr. Is there a server already started on this port?");
    }
    bool listening = false;
    if (listenSocket >= 0) {
        {
            std::lock_guard<std::mutex> guard(socketLock_);
            // Published under the lock so stop can shut it down; from here on closeListenSocket at
            // the end also closes it when bind or listen fails.
            listenSocket_ = listenSocket;
        }
        int one = 1;
        int result = setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (result != 0)
            __trace__.error(L"Can't set socket options (setsockopt).Native code = %d", result);
        setReceiveTimeout(listenSocket, CommandThreadBase::kReceiveIdle);
        // Only the first resolved address is bound.
        if (bind(listenSocket, resolved->ai_addr, resolved->ai_addrlen) != 0) {
            SetLastError(wsaErrorFromErrno(errno));
            __trace__.error(L"Can't bind the socket (bind). Server already running ?");
        } else if ((result = listen(listenSocket, SOMAXCONN)) != 0) {
            SetLastError(wsaErrorFromErrno(errno));
            __trace__.error(
                L"Can't start to listen for connections(listen). Is there a server already listening? Native "
                L"code = %d",
                result);
        } else {
            listening = true;
        }
    }
    if (resolved != nullptr)
        freeaddrinfo(resolved);

    if (listening) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(listenSocket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            boundPort_.store(ntohs(bound.sin_port));
        listening_.store(true);
        __trace__.debug(L"..................< Starting the service loop >..................");
    }

    while (listening && isRunning() && !stopping_.load()) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int client = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            int err = errno;
            // Out of descriptors or memory: wait a little instead of spinning.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::unique_lock<std::mutex> lock(socketLock_);
                wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_.load(); });
            }
            // Any other accept failure, including the one stop causes by shutting the socket down,
            // loops back to recheck the flags.
            continue;
        }
        // A client accepted while stop was under way is closed unserved.
        if (!isRunning() || stopping_.load()) {
            __trace__.debug(L"Stop server signal received");
            close(client);
            break;
        }
        setReceiveTimeout(client, CommandThreadBase::kReceiveIdle);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (handler_ == nullptr) {
            close(client);
        } else {
            try {
                // The exchange runs on this thread, so the next client is accepted only after it
                // returns and the pause has passed.
                handler_->main(client, S2WS(text));
            } catch (...) {
                __trace__.debug(L"Unknown error executing the protocol dispatcher");
            }
        }
        pause();
    }

    __trace__.debug(L"Stopped listening");
    // listening_ is cleared before the socket closes, so isListening turns false first.
    listening_.store(false);
    closeListenSocket();
    return 0;
}
