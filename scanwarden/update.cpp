/*
 * Runs the update thread. On a schedule or on a remote request it walks the configured update
 * servers and hands each server to the updaters in turn, stopping once one server brings both the
 * engine part and the product part to done. requested_ carries a remote request from triggerUpdate
 * to the thread's loop, and inProgress_ marks a running updateFromServer. runLock_ keeps whole
 * runs from overlapping and guards the updater list against main's rebuild and clear. The outcome
 * goes to the statistics, the registry's LastUpdate value and the notification hooks.
 */
#include "scanwarden/update.h"

#include <cstdlib>
#include <thread>

#include "kitbase/core/folders.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/tokenizer.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/kpi_callback.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/av_service.h"
#include "scanwarden/command_thread.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/product_update.h"

namespace {

// Result codes: kNothingNew counts as done, and kBusy and kScanRunning are the two refusals.
constexpr unsigned int kNothingNew = 4135, kBusy = 4115, kScanRunning = 4116;

std::tm systemLocalNow() {
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// Compares down to the minute, so the loop, which wakes several times a minute, starts at most one
// run in a given minute.
bool sameMinute(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

void stampLastUpdate() {
    // Stores the current time in seconds, keeping the bit pattern of the unsigned 32-bit value.
    setIRegValue(L"LastUpdate", static_cast<int>(static_cast<uint32_t>(time(nullptr))));
}

uint32_t configuredInterval() {
    int hours = _Options::instance().getOptionNumeric(60u);
    // Option 60 holds hours; for example, 0 or 25 is logged and replaced by 2.
    if (hours < 1 || hours > 24) {
        __trace__.error(L"Invalid update interval. Reset to default %d hours", 2);
        hours = 2;
    }
    __trace__.info(L"Scheduled updates happen every %d hours", hours);
    return static_cast<uint32_t>(hours);
}

// The service's own components behind the hooks.
UpdateHooks serviceHooks() {
    UpdateHooks hooks;
    hooks.scanRunning = [] { return _DirectoryScannerManager::instance().isScanRunning(); };
    hooks.notify = [](const std::wstring& text) { CAVService::instance().notify(text); };
    hooks.notifyUpdate = [](const std::wstring& text) { CAVService::instance().notifyUpdate(text); };
    hooks.engine.telemetry = [](const std::wstring& key, const std::wstring& value) {
        KPICallback::instance().OnUpdate(key, value);
    };
    hooks.engine.restartService = [] {
        CommandThread handler;
        handler.restartService();
    };
    hooks.engine.reloadEngine = [](const std::wstring& folder) {
        return static_cast<unsigned int>(_AVScanner::instance().reloadEngine(folder));
    };
    hooks.engine.engineLoaded = [] { return _AVScanner::instance().isEngineLoaded(); };
    // Lets the engine update end its own waits once the process-wide update thread has been
    // started and then stopped.
    hooks.engine.stopRequested = [] {
        Update& update = Update::instance();
        return update.getHandle() != nullptr && !update.isRunning();
    };
    return hooks;
}

}  // namespace

Update& Update::instance() {
    // A function-local static, built once on the first call with the service's hooks.
    static Update update(serviceHooks());
    return update;
}

// Delegates with no updaters, then marks them as owned so that main can rebuild them after a
// clear.
Update::Update(UpdateHooks hooks) : Update(std::move(hooks), {}) {
    ownUpdaters_ = true;
    makeUpdaters();
}

void Update::makeUpdaters() {
    // The engine update goes first. updateFromServer files each result under the engine part when
    // getState is 0 and under the product part otherwise.
    updaters_.push_back(std::make_unique<ScannerUpdate>(hooks_.engine));
    updaters_.push_back(std::make_unique<ProductUpdate>());
}

Update::Update(UpdateHooks hooks, std::vector<std::unique_ptr<AVUpdate>> updaters)
    : Thread(nullptr, L"Update"),
      hooks_(std::move(hooks)),
      updaters_(std::move(updaters)),
      programFolder_(getWorkingPath()),
      interval_(configuredInterval()) {
    // Tests may supply a clock; without one, the system's local time is used.
    if (!hooks_.localNow)
        hooks_.localNow = systemLocalNow;
}

Update::~Update() {
    // The body uses this object's members: it ends before they go.
    stop();
    join(-1);
}

bool Update::pause(std::chrono::milliseconds total) {
    const auto step = std::chrono::milliseconds(100);
    // Sleeps in 100 ms steps so that a stop is noticed within one step. For example, a total of
    // 250 ms sleeps 100, 100 and then 50. It returns false as soon as a stop is seen.
    for (auto waited = std::chrono::milliseconds(0); waited < total; waited += step) {
        // This thread stopped, or the service stopping.
        if ((getHandle() != nullptr && !isRunning()) ||
            (hooks_.engine.stopRequested && hooks_.engine.stopRequested()))
            return false;
        std::this_thread::sleep_for(std::min(step, total - waited));
    }
    return true;
}

unsigned int Update::triggerUpdate() {
    // A pending request or a run in progress is refused with kBusy before the scan check.
    if (requested_ || inProgress_) {
        __trace__.warning(L"Update in progress. Request for a new update is denied");
        return kBusy;
    }
    if (hooks_.scanRunning && hooks_.scanRunning()) {
        __trace__.warning(L"Scan in progress. Request for a new update is denied");
        return kScanRunning;
    }
    // Only sets the flag; main starts the run on its next round.
    requested_ = true;
    _Statistics::getInstance().inc(UPDATESREMOTETRIGGERED);
    return 0;
}

unsigned int Update::updateFromServer(const std::wstring& server, bool& enginePartDone, bool& productPartDone,
                                      int) {
    // Set first so that triggerUpdate refuses while this runs; every return path clears it again.
    inProgress_ = true;
    // Reset on entry, so the flags describe this server alone. An engine part done on one server
    // and a product part done on another still leave the run not done.
    enginePartDone = productPartDone = false;
    try {
        if (hooks_.scanRunning && hooks_.scanRunning()) {
            __trace__.warning(L"Scan in progress. Request for a new update is denied");
            inProgress_ = false;
            return kScanRunning;
        }
        unsigned int r = 0;
        for (auto& updater : updaters_) {
            kind_ = updater->getState();
            const bool product = kind_ != 0;
            // Every updater runs even after an earlier one fails; r keeps only the last updater's
            // result.
            r = updater->update(server, true);
            if (r == 0) {
                __trace__.debug(L"Update successful");
                if (product)
                    __trace__.info(L"Successful product update requires service restart.");
                (product ? productPartDone : enginePartDone) = true;
            } else if (r == kNothingNew) {
                (product ? productPartDone : enginePartDone) = true;
                __trace__.debug(L"Update: Nothing to update");
            } else {
                __trace__.debug(L"Update unsuccessful");
            }
            __trace__.debug(L"------------------------------------------");
        }
        inProgress_ = false;
        if (!(enginePartDone && productPartDone))
            __trace__.debug(L"Partial success in updating from %ls", server);
        return r;
    } catch (...) {
        __trace__.error(L"Unexpected error performing the update");
        inProgress_ = false;
        return 1;
    }
}

unsigned int Update::doUpdate(bool waitForRunningUpdate) {
    // Deferred so that the caller chooses between waiting and refusing.
    std::unique_lock<std::mutex> run(runLock_, std::defer_lock);
    if (waitForRunningUpdate) {
        run.lock();
    } else if (!run.try_lock()) {
        __trace__.warning(L"Update in progress. Request for a new update is denied");
        return kBusy;
    }
    return doUpdateLocked();
}

unsigned int Update::doUpdateLocked() {
    if (requested_)
        __trace__.info(L"Starting update because of remote trigger");
    lastRunSuccessful_ = false;
    std::vector<std::wstring> servers;
    // Option 61 is a comma-separated server list, and each name is trimmed. With no servers, no
    // update is tried and the run counts as failed.
    Explode(_Options::instance().getOptionString(61u), L",", servers);
    for (auto& server : servers)
        ttrim_all(server);
    __trace__.debug(L"Having %d update servers", static_cast<int>(servers.size()));
    _Statistics::getInstance().inc(UPDATESSTARTED);

    bool engineDone = false, productDone = false;
    unsigned int result = 0;
    // Servers are tried in order until one brings both parts to done. Between servers, pause waits
    // serverPause_, and a stop seen there ends the loop.
    for (size_t i = 0; i < servers.size(); ++i) {
        __trace__.debug(L"|------------- Start of update process %ls ----------------------|", servers[i]);
        result = updateFromServer(servers[i], engineDone, productDone, 0);
        if (engineDone && productDone)
            break;
        if (i + 1 < servers.size() && !pause(serverPause_))
            break;
    }
    if (engineDone && productDone) {
        lastRunSuccessful_ = true;
        // Kept in memory and stamped into the registry, where main and the status text read it
        // back.
        lastSuccessfulUpdate_ = static_cast<long long>(time(nullptr));
        stampLastUpdate();
        __trace__.debug(L"Update successful, next update possible in a few minutes");
        if (hooks_.notify)
            hooks_.notify(getString(1065));
        _Statistics::getInstance().inc(UPDATESSUCCESSFUL);
        _Statistics::getInstance().reset(UPDATESFAILED);
    } else {
        _Statistics::getInstance().inc(UPDATESFAILED);
        if (hooks_.notifyUpdate)
            hooks_.notifyUpdate(getString(productDone ? 32815 : engineDone ? 32817 : 9099));
    }
    // Cleared on failure too, so a new trigger is accepted after this run.
    requested_ = false;
    return result;
}

int Update::main() {
    __trace__.debug(L"Update thread started");
    {
        // The thread of a service that starts again (a reload) updates like the first.
        std::lock_guard<std::mutex> run(runLock_);
        // main clears updaters_ on exit. A restarted thread that owns its updaters rebuilds them
        // here; updaters given by a test are not replaced.
        if (ownUpdaters_ && updaters_.empty())
            makeUpdaters();
    }
    requested_ = false;
    std::tm start = hooks_.localNow();
    __trace__.debug(
        L"Configured schedule time is now ignored. The update will be triggered starting with the "
        L"service startup time every %d hours",
        static_cast<int>(interval_));
    const int32_t last = static_cast<int32_t>(getIRegValue(L"LastUpdate"));
    // Only a positive stored time is used, and it anchors the schedule at that update's hour and
    // minute instead of at the service start.
    if (last > 0) {
        lastSuccessfulUpdate_ = last;
        time_t t = last;
        localtime_r(&t, &start);
    }
    std::tm lastStarted{};
    bool started = false;
    SLEEP(60);
    while (isRunning()) {
        const std::tm now = hooks_.localNow();
        bool ran = false;
        unsigned int result = 1;
        // started guards the first rounds, while lastStarted is still zero.
        if (started && sameMinute(now, lastStarted)) {
            // this minute's update has run already
        } else if (requested_) {
            // Waits on runLock_, so a run started by another caller finishes first.
            result = doUpdate(true);
            lastStarted = now;
            started = ran = true;
            requested_ = false;
        } else if (now.tm_min == start.tm_min && std::abs(now.tm_hour - start.tm_hour) % interval_ == 0) {
            __trace__.info(L"Starting an update because of scheduling every %d hours starting %d:%d",
                           static_cast<int>(interval_), start.tm_hour, start.tm_min);
            lastStarted = now;
            started = ran = true;
            result = doUpdate(true);
        }
        // A successful run adds a longer sleep before the next round.
        if (ran && result == 0)
            SLEEP(300);
        SLEEP(10);
    }
    {
        std::lock_guard<std::mutex> run(runLock_);
        // Cleared under runLock_ so that no run is using them; makeUpdaters can build them again
        // on the next start.
        updaters_.clear();
    }
    __trace__.debug(L"Update thread finished");
    return 0;
}
