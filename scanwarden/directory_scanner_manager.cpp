/*
 * Keeps at most one current on-demand scan plus stopped scans that are still ending, and starts,
 * stops and reports on them. Every start goes through start(), which checks busy() and the update
 * hook under lock_, builds a _DirectoryScanner from the manager's hooks, publishes it as current_
 * and runs its thread. stopScan aborts and stops the current scan and moves it to retired_ if it
 * has not ended yet. The manager's own thread calls reap() in a loop to drop finished scans, and
 * stopAll ends that thread before it aborts, joins and releases every scan.
 */
#include "scanwarden/directory_scanner_manager.h"

#include "kitbase/core/datetime.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/statistics.h"

_DirectoryScannerManager& _DirectoryScannerManager::instance() {
    // A function-local static: it is built on the first call, and at process exit its destructor
    // runs stopAll.
    static _DirectoryScannerManager manager;
    return manager;
}

_DirectoryScannerManager::_DirectoryScannerManager(DirectoryScanHooks hooks)
    : Thread(nullptr, L"DirectoryScannerManager"), hooks_(std::move(hooks)) {}

_DirectoryScannerManager::~_DirectoryScannerManager() {
    stopAll();
}

int _DirectoryScannerManager::main() {
    // Runs until stop() ends the loop; each pass sleeps and then drops the scans whose threads
    // have finished.
    while (isRunning()) {
        SLEEP(10);
        reap();
    }
    return 0;
}

std::shared_ptr<_DirectoryScanner> _DirectoryScannerManager::current() const {
    std::lock_guard<std::mutex> guard(currentLock_);
    return current_;
}

bool _DirectoryScannerManager::busy() const {
    std::lock_guard<std::mutex> guard(currentLock_);
    // A retired scan counts as running, so a start is refused until even an aborted scan's thread
    // has really ended.
    if (current_ && current_->active())
        return true;
    for (const auto& scan : retired_)
        if (scan->active())
            return true;
    return false;
}

bool _DirectoryScannerManager::isScanRunning() const {
    return busy();
}

void _DirectoryScannerManager::reap() {
    // The finished scans are moved here under the lock and destroyed when the function returns; a
    // scanner's destructor aborts and waits, which would otherwise hold up busy() and current()
    // callers.
    std::vector<std::shared_ptr<_DirectoryScanner>> finished;
    {
        std::lock_guard<std::mutex> guard(currentLock_);
        if (current_ && current_->isFinished())
            finished.push_back(std::move(current_));
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->isFinished()) {
                finished.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed here, outside the lock.
}

unsigned int _DirectoryScannerManager::start(int type, bool scheduled, const std::wstring& path,
                                             const wchar_t* busyText, bool countRemote,
                                             std::shared_ptr<_DirectoryScanner>& started) {
    // Declared before the guard, so the replaced scan is destroyed after lock_ is released.
    std::shared_ptr<_DirectoryScanner> previous;
    AutoCriticalSection guard(lock_);
    // busy() takes currentLock_ itself, so it is called holding only lock_; lock_ is always taken
    // before currentLock_, as in stopAll.
    if (busy()) {
        __trace__.error(L"%ls", busyText);
        return 1;
    }
    // An empty hook skips the update check.
    if (hooks_.updateInProgress && hooks_.updateInProgress()) {
        __trace__.error(L"Can not start a new scan because an update is already in progress.");
        return 2;
    }
    if (countRemote)
        _Statistics::getInstance().inc(DIRSCANSREMOTETRIGGERED);
    auto scan = std::make_shared<_DirectoryScanner>(hooks_);
    scan->setType(type);
    scan->setScheduled(scheduled);
    scan->setPath(path);
    {
        // The scan is published before its thread runs, so stopScan and getLastScanInfo can
        // already reach it.
        std::lock_guard<std::mutex> current(currentLock_);
        previous = std::move(current_);
        current_ = scan;
    }
    // On a failed run the unstarted scan stays current but is not active, so it does not block the
    // next start; `started` is left untouched.
    if (scan->run() != 0)
        return 1;
    started = std::move(scan);
    return 0;
}

unsigned int _DirectoryScannerManager::startScan(int type, bool scheduled) {
    std::shared_ptr<_DirectoryScanner> scan;
    return start(type, scheduled, std::wstring(),
                 L"Can not start a new scan because a scan is already in progress.", true, scan);
}

unsigned int _DirectoryScannerManager::startPathScan(const std::wstring& folder, bool scheduled) {
    std::shared_ptr<_DirectoryScanner> scan;
    return start(SCAN_TYPE_CUSTOM, scheduled, folder, L"Scan in progress", true, scan);
}

unsigned int _DirectoryScannerManager::scanPathSync(const std::wstring& path, std::wstring& detection) {
    detection.clear();
    std::shared_ptr<_DirectoryScanner> scan;
    const unsigned int r = start(SCAN_TYPE_FILE, false, path, L"Scan in progress", false, scan);
    if (r != 0 || !scan)
        return r;
    // The wait needs no lock: the scan is the current one and running, so other starts
    // are refused until it ends.
    scan->join(-1);
    detection = scan->resultText();
    return static_cast<unsigned int>(scan->resultCode());
}

unsigned int _DirectoryScannerManager::stopScan() {
    AutoCriticalSection guard(lock_);
    std::shared_ptr<_DirectoryScanner> scan = current();
    if (!scan)
        return 0;
    // A scan that has ended or never ran is only dropped from current_, and 0 is returned as if
    // nothing had run.
    if (!scan->active()) {
        __trace__.debug(L"No scan is in progress");
        std::lock_guard<std::mutex> current(currentLock_);
        if (current_ == scan)
            current_.reset();
        return 0;
    }
    // abort() sets the flag that the engine callbacks check between files; stop() then ends the
    // thread.
    scan->abort();
    __trace__.debug(L"Stop scan command sent to scanner in thread %p", static_cast<const void*>(scan.get()));
    scan->stop();
    std::lock_guard<std::mutex> current(currentLock_);
    if (current_ == scan)
        current_.reset();
    // A scan still ending (an engine call that takes its time) is kept until it has.
    if (scan->active())
        retired_.push_back(scan);
    return 1;
}

int _DirectoryScannerManager::getLastScanInfo(long long& started, int& type) {
    std::shared_ptr<_DirectoryScanner> scan = current();
    if (scan && scan->active()) {
        started = scan->startTime();
        type = scan->type();
        const wchar_t* name = scanTypeName(type);
        __trace__.debug(L"last scan info: scan type %ls started on %ls", name != nullptr ? name : L"",
                        wctime(&started));
        return 0;
    }
    __trace__.debug(L"No scan is running to get the last scan info");
    return -1;
}

void _DirectoryScannerManager::stopAll() {
    // The manager's thread goes first so that reap() cannot run while the scans are collected;
    // join only when a thread handle exists.
    stop();
    if (getHandle() != nullptr)
        join(-1);
    std::vector<std::shared_ptr<_DirectoryScanner>> scans;
    {
        AutoCriticalSection guard(lock_);
        std::lock_guard<std::mutex> current(currentLock_);
        if (current_)
            scans.push_back(std::move(current_));
        for (auto& scan : retired_)
            scans.push_back(std::move(scan));
        retired_.clear();
    }
    // Every scan is told to abort before any is joined, so they all wind down together rather than
    // one after another.
    for (auto& scan : scans)
        if (scan->active())
            scan->abort();
    for (auto& scan : scans) {
        if (scan->active()) {
            scan->stop();
            scan->join(-1);
        }
        // The engine instances go now, before the engine does, even if someone still
        // holds a scan object.
        scan->destroyOnDemandInstance();
    }
}
