#pragma once
// The listening end of the command channel: a thread that accepts one connection at
// a time on its address and port and runs one exchange of its command object on it,
// pausing after each exchange (1 s unless changed).
//
// The owner stops the listener (stop, or the destructor) before it destroys the
// command object: stop returns only when the listener thread has ended, so no
// exchange still uses the command object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "kitbase/core/thread.h"
#include "kitbase/core/wsa_com.h"
#include "kitbase/export.h"

class CommandThreadBase;

class KITBASE_API DispatcherThread : public Thread, public Init_WSA {
public:
    // `handler` is not owned and must outlive the listener's thread.
    DispatcherThread(CommandThreadBase* handler, const std::wstring& address, int port);
    ~DispatcherThread() override;

    // The listening loop; 0 in every case.
    int main() override;
    // Wakes a blocked accept, clears the running flag and waits until the thread has
    // ended (a running exchange is let finish). Safe to call more than once and
    // before the thread was started.
    void stop();

    // The pause after each exchange (1000 ms unless changed); tests shorten it.
    void setPause(std::chrono::milliseconds pause);
    // True once the listener has bound and listens (false again after it stopped).
    bool isListening() const { return listening_.load(); }
    // The port actually bound (the given one, or the one the system chose for 0); 0
    // until listening.
    int boundPort() const { return boundPort_.load(); }

private:
    // Closes the listening socket (the listener thread only).
    void closeListenSocket();

    // Waits the pause after an exchange; stop cuts it short.
    void pause();

    std::mutex socketLock_;  // guards listenSocket_ and pairs with wake_
    std::condition_variable wake_;
    int listenSocket_ = -1;
    std::wstring address_;
    int port_;
    CommandThreadBase* handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::atomic<int> boundPort_{0};
    std::atomic<long long> pauseMs_{1000};
};
