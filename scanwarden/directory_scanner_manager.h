#pragma once
// The on-demand scan manager ("DirectoryScannerManager"): owns the one current scan,
// starts it on request (asynchronously, or synchronously for a single path), stops
// it, tells what runs, and drops finished scans every ten seconds.
//
// Only one scan runs at a time and none while an engine update runs. The current
// scan is shared: readers (stop, status) take their own reference under a short
// lock, so a scan is never freed while one of them still looks at it; starts are
// serialised by a lock of their own and make the busy check under it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kitbase/core/locks.h"
#include "kitbase/core/thread.h"
#include "scanwarden/directory_scanner.h"

class _DirectoryScannerManager : public Thread {
public:
    // The process-wide manager with the service's hooks, built on first use.
    static _DirectoryScannerManager& instance();

    explicit _DirectoryScannerManager(DirectoryScanHooks hooks = DirectoryScanHooks::service());
    // Stops the thread and every scan, waiting for their end.
    ~_DirectoryScannerManager() override;

    int main() override;
    virtual std::wstring className() const { return L"DirectoryScan"; }

    // 0 started; 1 a scan runs or the thread could not start; 2 an update runs.
    unsigned int startScan(int type, bool scheduled);
    // As startScan for a custom folder (type 6).
    unsigned int startPathScan(const std::wstring& folder, bool scheduled);
    // Scans one path (type 7) and waits for the end; no action is applied to the file.
    // 1 a scan runs, 2 an update runs, else the scan's result (0 scanned, 31 skipped
    // as whitelisted, 995 stopped, 4121 no engine, else the engine's code); `detection`
    // receives the detection name, empty unless the result is 0 and something was found.
    unsigned int scanPathSync(const std::wstring& path, std::wstring& detection);
    // 1 a running scan was told to stop, 0 none ran.
    unsigned int stopScan();
    // 0 with start time and type of the running scan; -1 when none runs.
    int getLastScanInfo(long long& started, int& type);
    // A scan is running (the update thread asks this).
    bool isScanRunning() const;

    // Ends the manager's thread and every scan, waiting for them without limit, and
    // releases their engine instances (the service's stop, before the engine goes).
    void stopAll();

    using Thread::setStepTime;

private:
    std::shared_ptr<_DirectoryScanner> current() const;
    // A scan is running: the current one or a stopped one still ending.
    bool busy() const;
    // Drops finished scans; the caller must not hold currentLock_.
    void reap();
    // The common start: busy and update checks, build, publish, run. `busyText` is the
    // error logged when a scan runs.
    unsigned int start(int type, bool scheduled, const std::wstring& path, const wchar_t* busyText,
                       bool countRemote, std::shared_ptr<_DirectoryScanner>& started);

    DirectoryScanHooks hooks_;
    // Serialises starts.
    CriticalSection lock_;
    mutable std::mutex currentLock_;  // guards current_ and retired_
    std::shared_ptr<_DirectoryScanner> current_;
    // Stopped scans whose threads had not ended yet.
    std::vector<std::shared_ptr<_DirectoryScanner>> retired_;
};
