/*
 * Runs a background thread that, every interval from option 68, builds the service's status text,
 * converts it to JSON and posts it through its own HeartbeatREST client. The status provider can
 * be replaced while the thread runs: a mutex guards it, and sendBeat copies it under the lock and
 * calls it outside. The destructor stops the thread and joins it before the client is destroyed.
 * runHeartbeatTest sends one beat without starting the thread.
 */
#include "scanwarden/heartbeat.h"

#include <exception>
#include <utility>

#include "kitbase/core/folders.h"
#include "kitbase/core/network.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/trace.h"
#include "scanwarden/options.h"
#include "scanwarden/status_texts.h"

namespace {

constexpr unsigned int kOptionHeartbeatInterval = 68;
constexpr int kDefaultInterval = 15;

}  // namespace

ServiceHeartBeat::ServiceHeartBeat(const std::wstring& clientName)
    : Thread(nullptr, L"HeartBeat"),
      rest_(std::make_unique<HeartbeatREST>(clientName)),
      clientName_(clientName),
      statusProvider_(buildAllInfos) {}

ServiceHeartBeat::~ServiceHeartBeat() {
    stop();
    // A transfer in progress runs to its end (bounded by its own time-out): wait for
    // it, the body uses the client.
    join(-1);
}

void ServiceHeartBeat::setStatusProvider(std::function<std::wstring()> provider) {
    std::lock_guard<std::mutex> guard(providerLock_);
    // An empty provider falls back to buildAllInfos, so sendBeat never calls an empty function.
    statusProvider_ = provider ? std::move(provider) : std::function<std::wstring()>(buildAllInfos);
}

int ServiceHeartBeat::sendBeat() {
    std::function<std::wstring()> provider;
    {
        std::lock_guard<std::mutex> guard(providerLock_);
        // The provider runs outside the lock, so a slow status build does not block
        // setStatusProvider.
        provider = statusProvider_;
    }
    return rest_->sendHeartbeat(convertToJSON(provider()));
}

int ServiceHeartBeat::main() {
    while (isRunning()) {
        // The option is reread every round, so a change applies from the next wait; 0 or -5 both
        // give 15 seconds.
        int interval = _Options::instance().getOptionNumeric(kOptionHeartbeatInterval);
        if (interval < 1)
            interval = kDefaultInterval;
        __trace__.debug(L"Heartbeats are sent every %d seconds", interval);
        SLEEP(static_cast<unsigned int>(interval));
        // A stop during the wait ends the thread without one more heartbeat.
        if (!isRunning())
            break;
        // Without a request URL the round only waits again, instead of logging a refused send
        // every interval.
        if (rest_->requestURL().empty())
            continue;
        try {
            // The result is not used here; the client already logs failures.
            sendBeat();
        } catch (...) {
            __trace__.debug(L"Unexpected error committing heartbeat events");
        }
    }
    __trace__.debug(L"Heartbeat is stopping");
    return 1;
}

std::wstring getHeartbeatClientName() {
    return getSRegValue(L"ClientName");
}

int runHeartbeatTest() {
    _Options& options = _Options::instance();
    // The configuration must be read first: HeartbeatREST's constructor reads the server URL from
    // the options.
    options.setConfigFile(getConfigFile());
    options.readCfg();
    const std::wstring clientName = getHeartbeatClientName();
    if (clientName.empty())
        return -1;
    ServiceHeartBeat heartbeat(clientName);
    return heartbeat.sendBeat();
}
