/*
 * Runs one on-demand scan on a scanner thread. The constructor reads the depth limit and creates
 * an engine instance with its scan record. `main` opens a per-scan log file, runs `runScanProfile`
 * for `type_` and closes the log again. The profile sends a quick scan to the files of running
 * processes, a file scan to one engine detection, and every other type to `scanFolder`, which
 * walks folders recursively through `walkDirectory`. All outside effects go through
 * `DirectoryScanHooks`. `abort` may come from another thread: it raises flags that the walks check
 * between entries. The scanner thread must be stopped and joined before the instance is released.
 */
#include "scanwarden/directory_scanner.h"

#include <ctime>
#include <thread>

#include "kitbase/core/datetime.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/process.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/folder_reader.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/av_service.h"
#include "scanwarden/options.h"
#include "scanwarden/update.h"
#include "scanwarden/whitelist.h"

namespace {

// Option ids.
constexpr unsigned int kOptionLogLevel = 11;
constexpr unsigned int kOptionMaxRecLevel = 49;
// Branding text announcing the end of an on-demand scan.
constexpr unsigned int kScanFinishedText = 1064;
// Result of a scan that has no engine instance.
constexpr int kNoInstance = 4121;
// Result of a scan whose file was skipped or that was aborted.
constexpr int kSkipped = 31;

// An empty folder gives false, so `childPath` adds a separator after it.
bool endsWithSeparator(const std::wstring& folder) {
    return !folder.empty() && (folder.back() == L'/' || folder.back() == L'\\');
}

// Puts exactly one separator between folder and name: "C:/data" + "a.exe" and "C:/data/" + "a.exe"
// both give "C:/data/a.exe". An empty folder gives "/a.exe".
std::wstring childPath(const std::wstring& folder, const std::string& name) {
    return endsWithSeparator(folder) ? folder + S2WS(name) : folder + L"/" + S2WS(name);
}

}  // namespace

// Wires every hook to the service's own components; the clock counts whole seconds, and each
// scanned file is followed by a 100 ms pause. `options` is left unset, so `options()` falls back
// to the process-wide store.
DirectoryScanHooks DirectoryScanHooks::service() {
    DirectoryScanHooks hooks;
    hooks.engine = [] { return makeServiceOnDemandEngine(); };
    hooks.updateInProgress = [] { return Update::instance().isUpdateInProgress(); };
    hooks.roots = [] { return ScanRoots::fromPlatform(); };
    hooks.now = [] { return static_cast<long long>(std::time(nullptr)); };
    hooks.notify = [](const std::wstring& text) { CAVService::instance().notify(text); };
    hooks.pauseAfterFile = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    hooks.processList = [](std::unordered_set<std::wstring>& paths, const std::atomic<BYTE>& abort,
                           Trace* trace) { return GetProcessList(paths, abort, trace); };
    hooks.logFolder = [] { return getLogFolder(); };
    return hooks;
}

// The depth limit is read once, here, so a later change of the option does not reach an existing
// scanner. Without an engine hook, no instance is created and `main` ends with `kNoInstance`.
_DirectoryScanner::_DirectoryScanner(DirectoryScanHooks hooks)
    : Thread(nullptr, L"DirectoryScanner"), hooks_(std::move(hooks)) {
    maxDepth_ = options().getOptionNumeric(kOptionMaxRecLevel);
    if (hooks_.engine)
        engine_ = hooks_.engine();
    createOnDemandInstance();
}

_DirectoryScanner::~_DirectoryScanner() {
    stopIfRunning();
    // The body uses this object's members: it must have ended before they go.
    if (getHandle() != nullptr)
        join(-1);
    // The thread has ended by now, so this only releases the instance and the record.
    destroyOnDemandInstance();
}

// The injected option store when one is set, otherwise the process-wide one.
_Options& _DirectoryScanner::options() const {
    return hooks_.options != nullptr ? *hooks_.options : _Options::instance();
}

// The record's own trace counts only once `main` has initialized it. Before that, and after `main`
// has closed and cleared it, messages go to the global trace.
Trace& _DirectoryScanner::scanLog() {
    if (record_ && record_->trace != nullptr && record_->trace->initialized())
        return *record_->trace;
    return __trace__;
}

// A scanner that was never started (no handle) or whose body has returned counts as inactive.
bool _DirectoryScanner::active() const {
    return getHandle() != nullptr && !isFinished();
}

// Raises all three flags: `aborted_` for the walks here, `processListAbort_` for the process
// enumeration, and the flag in the scan record the engine was handed. The thread itself is not
// stopped here.
void _DirectoryScanner::abort() {
    aborted_ = true;
    processListAbort_ = 1;
    if (record_)
        record_->abort = true;
}

bool _DirectoryScanner::aborted() const {
    return aborted_.load();
}

// `textLock_` guards `path_`, `resultText_` and `logPath_` against the scanner thread; the getters
// return copies taken under the lock.
void _DirectoryScanner::setPath(const std::wstring& path) {
    std::lock_guard<std::mutex> guard(textLock_);
    path_ = path;
}

std::wstring _DirectoryScanner::path() const {
    std::lock_guard<std::mutex> guard(textLock_);
    return path_;
}

std::wstring _DirectoryScanner::resultText() const {
    std::lock_guard<std::mutex> guard(textLock_);
    return resultText_;
}

std::wstring _DirectoryScanner::logPath() const {
    std::lock_guard<std::mutex> guard(textLock_);
    return logPath_;
}

// Does not wait for the thread; the destructor and `destroyOnDemandInstance` join it themselves.
void _DirectoryScanner::stopIfRunning() {
    if (active()) {
        abort();
        __trace__.debug(L"Stop scan command sent to scanner in thread %p", static_cast<const void*>(this));
        stop();
    } else {
        __trace__.debug(L"No scan is in progress");
    }
}

// Returns 0 when an instance already exists, 1 when no engine is loaded, and otherwise the
// engine's own code. A null instance with code 0 is reported as 1.
int _DirectoryScanner::createOnDemandInstance() {
    if (instance_ != nullptr)
        return 0;
    const OnDemandEngine::State state = engine_ ? engine_->state() : OnDemandEngine::State::NotLoaded;
    if (state == OnDemandEngine::State::NotLoaded) {
        __trace__.error(L"The Engine is not initialized and a scan can not be performed");
        return 1;
    }
    // Returns 0 without an instance, so a later `main` still ends with `kNoInstance`.
    if (state == OnDemandEngine::State::NotInitialized) {
        __trace__.error(L"Scanner cannot be initialized. No OnDemand Scan is possible");
        return 0;
    }
    QVAPI_INSTANCE instance = nullptr;
    int r = engine_->createInstance(instance);
    if (r != 0 || instance == nullptr) {
        __trace__.error(L"Cannot create an OnDemand QVAPI Instance");
        engine_->reportError(L"Cannot create an OnDemand QVAPI Instance");
        return r != 0 ? r : 1;
    }
    instance_ = instance;
    record_ = std::make_unique<ScanRecord>();
    initScanRecord(*record_);
    record_->onAccess = false;
    // Copies an abort that came in before the instance existed.
    record_->abort = aborted_.load();
    __trace__.debug(L"OD Scanner instance was created. Ready for OD scan");
    // The record owns this trace; `main` opens it and deletes it after the scan.
    record_->trace = new Trace();
    record_->ownsTrace = true;
    engine_->registerCallbacks(instance_, *record_);
    r = engine_->applyOptions(instance_);
    // 96 keeps the instance like success, but it is still returned. Any other failure tears the
    // instance down and returns the engine's code.
    if (r != 0 && r != 96)
        destroyOnDemandInstance();
    return r;
}

// Order matters: a running scan is stopped and joined first, callbacks are unregistered before the
// release, and the record goes last. A second call finds nothing to release and does nothing.
void _DirectoryScanner::destroyOnDemandInstance() {
    if (active()) {
        abort();
        stop();
        join(-1);  // an instance is never released under a running scan
    }
    if (instance_ != nullptr) {
        engine_->unregisterCallbacks(instance_);
        engine_->releaseInstance(instance_);
        instance_ = nullptr;
        __trace__.debug(L"OD Scanner instance was destroyed");
    }
    if (record_) {
        resetScanRecord(*record_);
        record_.reset();
    }
}

// A scan without an instance or a record fails at once, and `resultCode_` is set as well as the
// return value.
int _DirectoryScanner::main() {
    if (instance_ == nullptr || !record_) {
        resultCode_ = kNoInstance;
        return kNoInstance;
    }
    const long long opened = hooks_.now();
    const std::wstring name =
        std::wstring(scheduled_ ? L"Scheduled-" : L"") + L"OnDemand-Scan-" + getTimeDate(opened) + L".log";
    const std::wstring logFile = createPath(hooks_.logFolder(), name);
    {
        std::lock_guard<std::mutex> guard(textLock_);
        logPath_ = logFile;
    }
    Trace& log = *record_->trace;
    log._inittrace(logFile, static_cast<TraceLevel>(options().getOptionNumeric(kOptionLogLevel)),
                   __trace__.getConsoleMode(), false, true);
    log.info(L"Configuration:");
    options().toString(&log);
    log.info(L"Module versions:\n%ls", engine_->moduleVersions());

    // `scanFolder` measures its "Time needed" from this start; `quickScan` sets its own.
    startTime_ = hooks_.now();
    const int result = runScanProfile(type_);
    endTime_ = hooks_.now();

    // After this, `scanLog` falls back to the global trace.
    if (record_->trace != nullptr) {
        record_->trace->_closetrace(true);
        if (record_->ownsTrace)
            delete record_->trace;
        record_->trace = nullptr;
        record_->ownsTrace = false;
    }
    return result;
}

// Only types that `scanStampName` maps to a value are stamped. The time is cut to its low 32 bits
// and stored as an int.
void _DirectoryScanner::stamp(int type, long long when) {
    if (const wchar_t* value = scanStampName(type))
        setIRegValue(value, static_cast<int>(static_cast<uint32_t>(when)));
}

// Types outside the range from quick to boot drive return -2 and are neither stamped nor notified.
// Platform roots are fetched only for the types that scan them. When a type runs several steps,
// `result` holds the value of the last step. An exception is logged and swallowed, and the
// notification is then skipped.
int _DirectoryScanner::runScanProfile(int type) {
    int result = -1;
    Trace& log = scanLog();
    try {
        if (type < SCAN_TYPE_QUICK || type > SCAN_TYPE_BOOT_DRIVE) {
            __trace__.error(L"On Demand Scanning finished with error %d", -2);
            return -2;
        }
        ScanRoots roots;
        if (type != SCAN_TYPE_QUICK && type != SCAN_TYPE_CUSTOM && type != SCAN_TYPE_FILE && hooks_.roots)
            roots = hooks_.roots();
        switch (type) {
            case SCAN_TYPE_QUICK:
                result = quickScan();
                break;
            case SCAN_TYPE_WINDOWS:
                log.info(L"OD Scan for Windows folder: '%ls'", roots.windowsFolder);
                result = scanFolder(roots.windowsFolder);
                break;
            case SCAN_TYPE_WINPFILES:
                log.info(L"OD Scan for Windows folder: '%ls'", roots.windowsFolder);
                result = scanFolder(roots.windowsFolder);
                log.info(L"OD Scan for Program Files folder: '%ls'", roots.programFilesFolder);
                result = scanFolder(roots.programFilesFolder);
                break;
            case SCAN_TYPE_CURRENTUSER:
                log.info(L"OD Scan for current user profile: '%ls'", roots.currentUserProfile);
                result = scanFolder(roots.currentUserProfile);
                break;
            case SCAN_TYPE_ALLUSERS:
                log.info(L"OD Scan for All Users profile: '%ls'", roots.allUsersFolder);
                result = scanFolder(roots.allUsersFolder);
                break;
            case SCAN_TYPE_FULL: {
                std::wstring drives;
                for (const auto& drive : roots.logicalDrives)
                    drives += L" " + drive;
                __trace__.debug(L"Drives in System:%ls", drives);
                log.info(L"Scan for all drives in the system");
                // Stops at the first empty drive name or at an abort; the drives after it are not
                // scanned.
                for (const auto& drive : roots.logicalDrives) {
                    if (drive.empty() || aborted())
                        break;
                    log.info(L"--> Scanning drive '%ls'", drive);
                    result = scanFolder(drive);
                }
                break;
            }
            case SCAN_TYPE_CUSTOM:
                result = scanFolder(path());
                break;
            case SCAN_TYPE_FILE:
                // The detection text is kept only for result 0; any other result clears
                // `resultText_`.
                if (instance_ != nullptr && record_) {
                    std::wstring detection;
                    int code = engine_->detectFile(instance_, *record_, path(), detection);
                    // A scan cut short by a stop has not looked at the whole file.
                    if (code == 0 && aborted())
                        code = SCAN_ABORTED;
                    resultCode_ = code;
                    {
                        std::lock_guard<std::mutex> guard(textLock_);
                        resultText_ = code == 0 ? detection : std::wstring();
                    }
                    result = code;
                } else {
                    resultCode_ = kNoInstance;
                    result = kNoInstance;
                }
                break;
            case SCAN_TYPE_BOOT_DRIVE:
                log.info(L"OD Scan for current boot drive: '%ls'", roots.bootDrive);
                result = scanFolder(roots.bootDrive);
                break;
        }
        // A quick scan stamps itself in `quickScan`; a single-file scan is never stamped.
        if (type != SCAN_TYPE_QUICK && type != SCAN_TYPE_FILE)
            stamp(type, hooks_.now());
        if (hooks_.notify)
            hooks_.notify(getString(kScanFinishedText));
    } catch (...) {
        log.error(L"Unexpected error while scanning.");
    }
    return result;
}

// Counters are cleared for each folder, so each logged summary covers only that folder. "Time
// needed" still counts from `startTime_`. For Windows plus Program Files, the second summary
// therefore includes the time of the first folder.
int _DirectoryScanner::scanFolder(const std::wstring& folder) {
    Trace& log = scanLog();
    if (!record_ || instance_ == nullptr) {
        log.error(L"Invalid parameter received to Scan Directory");
        return -1;
    }
    if (folder.empty()) {
        log.error(L"Invalid scan directory path received");
        return -1;
    }
    try {
        clearScanCounters(*record_);
        log.info(L"Starting Scan of folder '%ls'", folder);
        // Every file of a folder scan is looked at, whatever the configured mode; only
        // this scan's instance is told so, the option store keeps its value.
        engine_->setInstanceOption(instance_, L"scanmode", L"ALL");
        // Only the start folder is checked here; below it, `walkDirectory` checks a folder only
        // when its device changes.
        const std::string kind = kitbase::fileSystemKind(WS2S(folder));
        if (kitbase::isPseudoFileSystem(kind))
            log.info(L"Folder '%ls' is on the pseudo file system %s and is not scanned", folder, kind);
        else
            walkDirectory(folder, maxDepth_, 0);
        _Statistics& stats = _Statistics::getInstance();
        stats.inc(ODSCANNED, record_->filesScanned);
        const long long end = hooks_.now();
        endTime_ = end;
        log.info(
            L"Scan of folder '%ls' finished.\nFiles scanned: %d\nItems scanned: %d\nFolders "
            L"scanned:%d\nMalware "
            L"found: %d\nTime needed: %d s\n",
            folder, record_->filesSeen, record_->filesScanned, record_->folders,
            record_->malwareCount + record_->infectedCount + record_->suspiciousCount,
            static_cast<int>(end - startTime_.load()));
        stats.inc(DIRSCANS, record_->folders);
        log.info(L"Scan of folder '%ls' ended", folder);
    } catch (...) {
        log.error(L"Unexpected error while scanning folder '%ls'", folder);
    }
    return -1;
}

// The start folder has depth 0, and a subfolder is entered only while depth + 1 <= `maxDepth`.
// With `maxDepth` 2, the start folder, its children and its grandchildren are walked.
// Great-grandchildren are counted but not entered. Recursive results are ignored, and an abort
// inside a child is seen again at the parent's next entry.
int _DirectoryScanner::walkDirectory(const std::wstring& folder, int maxDepth, int depth) {
    Trace& log = scanLog();
    // The folder a scan starts from may be reached through a link; below it, none is followed.
    kitbase::FolderReader reader(WS2S(folder), depth == 0);
    if (!reader.good()) {
        log.error(L"'%ls' ... ERROR: Directory cannot be accessed", folder);
        return -1;
    }
    if (aborted()) {
        log.warning(L"Scanning of the directory '%ls' was aborted due to external signal", folder);
        return -1;
    }
    // A whitelisted folder returns before any entry is read, so nothing below it is counted.
    if (_Whitelist::instance().isWhitelisted(folder, &log)) {
        log.warning(L"Directory %ls will not be scanned because it is whitelisted", folder);
        return kSkipped;
    }
    kitbase::FolderEntry entry;
    while (reader.next(entry)) {
        const std::wstring child = childPath(folder, entry.name);
        // A path that is too long is skipped before the abort check and is not counted anywhere.
        if (child.size() > kMaxPath) {
            log.warning(L"Path too long, not scanned: '%ls'", child);
            continue;
        }
        if (aborted()) {
            log.warning(L"Scanning of the directory '%ls' was aborted due to external signal", folder);
            return -1;
        }
        switch (entry.kind) {
            case kitbase::EntryKind::Folder:
                // Counted before the depth and file-system checks, so folders that are not entered
                // still count.
                ++record_->folders;
                if (depth + 1 > maxDepth) {
                    log.warning(L"Maximum recursion level reached: %d.", maxDepth);
                    continue;
                }
                // The file-system kind is looked up only when the entry's device differs from the
                // parent's. Ordinary subfolders skip the lookup.
                if (entry.device != reader.device()) {
                    const std::string kind = kitbase::fileSystemKindOfDevice(entry.device);
                    if (kitbase::isPseudoFileSystem(kind)) {
                        log.debug(L"Folder '%ls' is on the pseudo file system %s and is not scanned", child,
                                  kind);
                        continue;
                    }
                }
                walkDirectory(child, maxDepth, depth + 1);
                break;
            case kitbase::EntryKind::Link:
                // Links to folders are never followed (they may lead out of the tree or
                // into a loop); a link to a file is scanned as that file.
                if (entry.target != kitbase::EntryKind::File)
                    break;
                [[fallthrough]];
            case kitbase::EntryKind::File:
                // The scan result is ignored here; the counts live in the scan record.
                engine_->scanFile(instance_, *record_, child);
                if (hooks_.pauseAfterFile)
                    hooks_.pauseAfterFile();
                break;
            case kitbase::EntryKind::Unknown:
                log.info(L"Failed to get file status for '%ls'", child);
                break;
            case kitbase::EntryKind::Other:
                break;
        }
    }
    return 0;
}

// A missing instance returns `kNoInstance`; every other path returns 0, even when the process list
// fails or the scan is stopped. The set removes duplicate paths, so a file shared by several
// processes is scanned once. Unlike `scanFolder`, the counters are cleared after the summary. The
// quick-scan stamp is written even after a failure or an abort.
int _DirectoryScanner::quickScan() {
    if (instance_ == nullptr || !record_)
        return kNoInstance;
    Trace& log = scanLog();
    clearScanCounters(*record_);
    startTime_ = hooks_.now();
    log.info(L"Quickscan");
    std::unordered_set<std::wstring> paths;
    const unsigned int listed = hooks_.processList ? hooks_.processList(paths, processListAbort_, &log) : 0;
    // Only a listing result of exactly 1 goes on to scan.
    if (listed != 1) {
        log.error(L"Can't retrieve the processes list");
    } else {
        log.info(L"Scan for running processes: %d files belonging to running processes",
                 static_cast<int>(paths.size()));
        bool stopped = false;
        for (const auto& path : paths) {
            if (aborted()) {
                stopped = true;
                break;
            }
            log.debug(L"%ls", path);
            if (engine_->scanFile(instance_, *record_, path) == 0)
                _Statistics::getInstance().inc(ODSCANNED);
        }
        if (stopped)
            log.warning(L"Scanning of the processes list was aborted due to external signal");
    }
    const long long end = hooks_.now();
    endTime_ = end;
    log.info(
        L"Quick Scan ended\nFiles scanned: %d\nItems scanned: %d\nMalware found: %d\nTime needed: %d s\n",
        record_->filesSeen, record_->filesScanned,
        record_->malwareCount + record_->infectedCount + record_->suspiciousCount,
        static_cast<int>(end - startTime_.load()));
    stamp(SCAN_TYPE_QUICK, end);
    clearScanCounters(*record_);
    return 0;
}
