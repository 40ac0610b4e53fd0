#pragma once
// The scan scheduler ("ScanSchedulerManager"): starts the configured scan at the
// configured time of day, every day or once a week. Its settings are read when its
// thread starts; a new configuration takes effect with the next start.
#include <ctime>
#include <functional>
#include <string>

#include "kitbase/core/thread.h"

class _Options;

struct ScanSchedulerHooks {
    // Local time now.
    std::function<std::tm()> localNow;
    // Start a profile scan / a custom folder scan (the scan manager's).
    std::function<unsigned int(int type, bool scheduled)> startScan;
    std::function<unsigned int(const std::wstring& folder, bool scheduled)> startPathScan;
    // The option store (the process-wide one when null).
    _Options* options = nullptr;

    static ScanSchedulerHooks service();
};

class _ScanSchedulerManager : public Thread {
public:
    static _ScanSchedulerManager& instance();

    explicit _ScanSchedulerManager(ScanSchedulerHooks hooks = ScanSchedulerHooks::service());
    ~_ScanSchedulerManager() override;

    int main() override;
    virtual std::wstring className() const { return L"ScanScheduler"; }

    // Seconds of the waits: before the first check, after a start, between checks.
    void setWaits(unsigned int first, unsigned int afterStart, unsigned int between);
    using Thread::setStepTime;

private:
    ScanSchedulerHooks hooks_;
    unsigned int firstWait_ = 120;
    unsigned int afterStartWait_ = 120;
    unsigned int betweenWait_ = 60;
};

// Reads "hour:minute" into `out`, which first receives `now` (seconds 0 on success):
// true when the text has exactly two parts. Values are not range-checked.
bool parseHourMinute(const wchar_t* text, std::tm& out, const std::tm& now);
// The same against the current local time.
bool parseHourMinute(const wchar_t* text, std::tm& out);
