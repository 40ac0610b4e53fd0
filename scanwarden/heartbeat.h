#pragma once
// The heartbeat thread: every `HeartbeatInterval` seconds (15 when the option is 0 or
// less) it sends the service's all-information status, as JSON, to the management
// server through its own HeartbeatREST. A failed heartbeat is logged and the next one
// follows after the interval.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kitbase/core/thread.h"
#include "scanwarden/heartbeat_rest.h"

class ServiceHeartBeat : public Thread {
public:
    explicit ServiceHeartBeat(const std::wstring& clientName);
    // Stops the thread and waits for its end before the client goes.
    ~ServiceHeartBeat() override;

    int main() override;
    // One heartbeat on the calling thread: the result of HeartbeatREST::sendHeartbeat.
    int sendBeat();

    HeartbeatREST& rest() { return *rest_; }
    const std::wstring& clientName() const { return clientName_; }

    // The all-information status text (key:value lines); default `buildAllInfos`.
    void setStatusProvider(std::function<std::wstring()> provider);
    // Length of one second of the wait (tests shorten it).
    void setSecondLength(std::chrono::milliseconds length) { setStepTime(length); }

private:
    std::unique_ptr<HeartbeatREST> rest_;
    const std::wstring clientName_;
    std::mutex providerLock_;
    std::function<std::wstring()> statusProvider_;
};

// The client name under which the management server knows this installation: the
// string value "ClientName" of the service's registry key, written at installation;
// empty when it is not set.
std::wstring getHeartbeatClientName();

// The console tool's heartbeat test: reads the configuration file and, when a client
// name is known, sends one heartbeat on the calling thread. The heartbeat's result,
// or -1 when nothing could be sent for want of a client name.
int runHeartbeatTest();
