/*
 * Holds the process-wide client for the local web-filter service, together with the port and
 * answer-idle settings it is built from. The settings are atomics that are read only when the
 * client is constructed. Changing them after the first successful getWebFilterClient call does not
 * affect the existing client.
 */
#include "scanwarden/webfilter_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "kitbase/core/trace.h"
#include "kitbase/services/protocol_client.h"

namespace {

constexpr size_t kMaxAnswer = 1500000;

std::atomic<int> g_port{2005};
std::atomic<long long> g_idleMs{10000};
std::mutex g_clientLock;

std::unique_ptr<ProtocolClient>& clientHolder() {
    // Kept until the process ends, like the listeners that use it.
    static auto* holder = new std::unique_ptr<ProtocolClient>();
    return *holder;
}

}  // namespace

void setWebFilterPort(int port) {
    g_port = port;
}

int webFilterPort() {
    return g_port.load();
}

void setWebFilterAnswerIdle(std::chrono::milliseconds idle) {
    g_idleMs = idle.count();
}

ProtocolClient* getWebFilterClient() {
    std::lock_guard<std::mutex> guard(g_clientLock);
    std::unique_ptr<ProtocolClient>& client = clientHolder();
    if (!client) {
        // With nothrow new, a failed allocation leaves the holder empty, so this call returns null
        // and the next call tries again.
        client.reset(new (std::nothrow) ProtocolClient(L"QLM", L"127.0.0.1", g_port.load()));
        if (client) {
            client->setAnswerLimits(std::chrono::milliseconds(g_idleMs.load()), kMaxAnswer);
            __trace__.debug(L"Initialized connection to WF");
        }
    }
    return client.get();
}
