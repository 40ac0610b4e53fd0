#pragma once
// One on-demand scan ("DirectoryScanner"): a thread that makes its own engine
// instance, opens a log file of its own, runs one scan profile (the files of the
// running processes, well-known folders, all drives, a custom folder or one single
// path) and closes the log.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kitbase/core/thread.h"
#include "kitbase/platform/wintypes.h"
#include "scanwarden/on_demand_engine.h"
#include "scanwarden/scan_profiles.h"
#include "scanwarden/scan_record.h"
#include "scanwarden/scan_roots.h"

class Trace;
class _Options;

// What scans need from the rest of the service; service() reaches the service's own
// components, tests replace single entries.
struct DirectoryScanHooks {
    // The engine for one scan.
    std::function<std::unique_ptr<OnDemandEngine>()> engine;
    // True while an engine update runs (scans are refused then).
    std::function<bool()> updateInProgress;
    // The folders the whole-machine profiles start from.
    std::function<ScanRoots()> roots;
    // Seconds since 1970.
    std::function<long long()> now;
    // Hands a text to the service's notification store.
    std::function<void(const std::wstring&)> notify;
    // The pause after every file of a folder walk (100 ms), so that a folder scan
    // leaves the machine usable.
    std::function<void()> pauseAfterFile;
    // The files of the running processes (kitbase GetProcessList).
    std::function<unsigned int(std::unordered_set<std::wstring>&, const std::atomic<BYTE>&, Trace*)>
        processList;
    // Folder of the per-scan logs.
    std::function<std::wstring()> logFolder;
    // The option store (the process-wide one when null).
    _Options* options = nullptr;

    static DirectoryScanHooks service();
};

class _DirectoryScanner : public Thread {
public:
    // Reads the depth limit and creates the engine instance; a scan without instance
    // is still built (its body then ends at once with 4121).
    explicit _DirectoryScanner(DirectoryScanHooks hooks = DirectoryScanHooks::service());
    // Stops a running scan (abort and wait), then releases instance and record.
    ~_DirectoryScanner() override;

    int main() override;

    // 0 made (or made already); 1 engine not loaded; 0 without instance when the
    // engine is not initialised; else the engine's code.
    int createOnDemandInstance();
    void destroyOnDemandInstance();

    // Runs one profile on this thread: see the scan types in scan_profiles.h.
    int runScanProfile(int type);
    // Walks a folder and scans its files: -1 (the counts go to the log).
    int scanFolder(const std::wstring& folder);
    // One folder level: 0 done, -1 unreadable or aborted, 31 whitelisted.
    int walkDirectory(const std::wstring& folder, int maxDepth, int depth);
    // Scans the files of the running processes: 0, or 4121 without instance.
    int quickScan();

    // Tells the scan to stop at the next check.
    void abort();
    bool aborted() const;

    void setType(int type) { type_ = type; }
    int type() const { return type_; }
    void setScheduled(bool scheduled) { scheduled_ = scheduled; }
    bool scheduled() const { return scheduled_; }
    void setPath(const std::wstring& path);
    std::wstring path() const;
    // Start of the profile (seconds since 1970), 0 before.
    long long startTime() const { return startTime_; }
    long long endTime() const { return endTime_; }
    // Result of the single-path scan and the detection it left (empty when clean).
    int resultCode() const { return resultCode_; }
    std::wstring resultText() const;
    int maxDepth() const { return maxDepth_; }
    bool hasInstance() const { return instance_ != nullptr; }
    // Path of the per-scan log of the last run (empty before).
    std::wstring logPath() const;

    // The thread was started and its body has not ended.
    bool active() const;

    using Thread::setStepTime;

    // Longest path, in characters, a folder walk takes a child to.
    static constexpr size_t kMaxPath = 259;

private:
    Trace& scanLog();
    _Options& options() const;
    void stopIfRunning();
    void stamp(int type, long long when);

    DirectoryScanHooks hooks_;
    std::unique_ptr<OnDemandEngine> engine_;
    QVAPI_INSTANCE instance_ = nullptr;
    std::unique_ptr<ScanRecord> record_;
    int maxDepth_ = 30;
    std::atomic<long long> endTime_{0};
    std::atomic<long long> startTime_{0};
    mutable std::mutex textLock_;  // guards path_, resultText_, logPath_
    std::wstring path_;
    std::wstring resultText_;
    std::wstring logPath_;
    std::atomic<int> type_{SCAN_TYPE_NONE};
    std::atomic<bool> scheduled_{false};
    std::atomic<int> resultCode_{0};
    // Set by a stop; mirrored into the record and the process-list reader.
    std::atomic<bool> aborted_{false};
    std::atomic<BYTE> processListAbort_{0};
};
