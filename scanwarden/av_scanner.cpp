/*
 * Runs the scan engine through one process-wide facade that the service and its scan threads
 * share. setup() points the quarantine manager at its folder, starts its thread and builds a new
 * engine wrapper. It then retries a failing engine load with a restore from "latest" and a forced
 * update, and only on success starts the on-demand threads and on-access scanning. The wrapper
 * sits behind scannerLock_ and is handed out as a shared_ptr copy, so scans and reloads keep it
 * alive while uninitialize() clears the field. uninitialize() undoes setup in reverse and waits on
 * reloadLock_, which a running reloadEngine() holds. Hooks are copied under hooksLock_ and called
 * outside it, so a hook may call back into the facade.
 */
#include "scanwarden/av_scanner.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/kpi_callback.h"
#include "kitbase/services/quarantine_ops.h"
#include "kitbase/services/statistics.h"
#include "kitbase/services/wsc_comm.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/engine_callbacks.h"
#include "scanwarden/engine_files.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/scan_scheduler_manager.h"
#include "scanwarden/update.h"
#include "scanwarden/whitelist.h"

namespace {

// At most this many calls to engine->initialize() during setup; the repairs made in the last
// attempt are not followed by another load.
constexpr int kAttempts = 2;
// A forced-update result handled like a successful update: both lead to a second restore from
// "latest".
constexpr unsigned int kNothingNew = 4135;
// An on-access start result accepted like 0: the engine is then marked as started.
constexpr int kOAAlreadyRunning = 2005;

// Values of the numeric option "actionod", read once per detected file in applyAction().
enum OnDemandAction { kAllow = 0, kQuarantine = 1, kDelete = 2, kRename = 3 };

// Messages go to the record's own trace when it has one, so each scan's output stays together;
// otherwise they go to the global trace.
Trace& logOf(const ScanRecord* record) {
    return record != nullptr && record->trace != nullptr ? *record->trace : __trace__;
}

// The detection fields of a record, cleared once a file's verdict has been used.
void clearVerdict(ScanRecord& record) {
    record.scanAnswer = 0;
    record.warning = 0;
    record.malwareCount = 0;
    record.fileName.clear();
    record.rootFile.clear();
    record.malwareName.clear();
    record.malwareType.clear();
    record.message.clear();
}

// Creates the quarantine folder; an existing folder is no error.
void createQuarantineFolder(const std::wstring& folder) {
    // The error_code overload keeps create_directory from throwing; only a missing parent path is
    // traced.
    std::error_code error;
    std::filesystem::create_directory(std::filesystem::path(WS2S(folder)), error);
    if (error == std::errc::no_such_file_or_directory)
        __trace__.error(L"Cannot verify the quarantine folder '%ls'", folder);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Construction

AVScannerHooks _AVScanner::serviceHooks() {
    // Each hook looks up its singleton when it is called, so the hooks can be built before those
    // components exist.
    AVScannerHooks hooks;
    hooks.forcedUpdate = [] { return Update::instance().doUpdate(true); };
    hooks.startOnDemand = [] {
        _DirectoryScannerManager::instance().run();
        _ScanSchedulerManager::instance().run();
    };
    // The scheduler goes first, so that it starts no scan once the manager has ended
    // the running one.
    hooks.stopOnDemand = [] {
        _ScanSchedulerManager& scheduler = _ScanSchedulerManager::instance();
        scheduler.stop();
        // The join runs only when the scheduler has a thread handle, so a scheduler that never ran
        // is not waited on.
        if (scheduler.getHandle() != nullptr)
            scheduler.join(-1);
        _DirectoryScannerManager::instance().stopAll();
    };
    hooks.telemetryError = [](const std::wstring& text) { KPICallback::instance().OnError(text); };
    hooks.telemetryVersions = [](const std::map<std::wstring, std::wstring>& labels) {
        KPICallback::instance().addVersions(labels);
    };
    hooks.securityCenter = [](WSC_SECURITY_PRODUCT_STATE state, int settingsOk) {
        WSCComm::instance().update_status(state, settingsOk);
    };
    // The engine callbacks are computed once here and copied into every wrapper that setup()
    // creates from these hooks.
    hooks.engineCallbacks = serviceEngineCallbacks();
    return hooks;
}

// Delegates to the test constructor with the service hooks and null components, which resolve to
// the process-wide options, quarantine and whitelist.
_AVScanner::_AVScanner() : _AVScanner(serviceHooks()) {}

_AVScanner::_AVScanner(AVScannerHooks hooks, _Options* options, _Quarantine* quarantine,
                       _Whitelist* whitelist)
    : hooks_(std::move(hooks)),
      options_(options != nullptr ? options : &_Options::instance()),
      quarantine_(quarantine != nullptr ? quarantine : &_Quarantine::instance()),
      whitelist_(whitelist != nullptr ? whitelist : &_Whitelist::instance()) {}

_AVScanner::~_AVScanner() = default;

// A function-local static: created on the first call, with thread-safe initialisation.
_AVScanner& _AVScanner::instance() {
    static _AVScanner scanner;
    return scanner;
}

// Takes effect for hooks read afterwards; setup() and uninitialize() keep the snapshot they took
// when they began.
void _AVScanner::setHooks(AVScannerHooks hooks) {
    std::lock_guard<std::mutex> guard(hooksLock_);
    hooks_ = std::move(hooks);
}

// Read by the next setup(); empty values there fall back to the product folders.
void _AVScanner::setFolders(const std::wstring& scannerFolder, const std::wstring& engineFolder,
                            const std::wstring& quarantineFolder) {
    std::lock_guard<std::mutex> guard(foldersLock_);
    scannerFolder_ = scannerFolder;
    engineFolder_ = engineFolder;
    quarantineFolder_ = quarantineFolder;
}

// Returns a copy, so the caller keeps the wrapper alive even after uninitialize() has cleared
// scanner_.
std::shared_ptr<QVAPIScanner> _AVScanner::scanner() const {
    std::lock_guard<std::mutex> guard(scannerLock_);
    return scanner_;
}

bool _AVScanner::isEngineLoaded() const {
    std::shared_ptr<QVAPIScanner> engine = scanner();
    return engine != nullptr && engine->isLoaded();
}

std::wstring _AVScanner::actionName(int action) {
    switch (action) {
        case kAllow:
            return L"ALLOW";
        case kQuarantine:
            return L"QUARANTINE";
        case kDelete:
            return L"DELETE";
        case kRename:
            return L"RENAME";
        default:
            return std::wstring();
    }
}

// The hook is copied under the lock and called outside it, so a slow hook does not block
// setHooks(), and a hook that calls setHooks() does not deadlock on the non-recursive mutex.
void _AVScanner::telemetryError(const std::wstring& text) const {
    std::function<void(const std::wstring&)> hook;
    {
        std::lock_guard<std::mutex> guard(hooksLock_);
        hook = hooks_.telemetryError;
    }
    if (hook)
        hook(text);
}

void _AVScanner::securityCenter(WSC_SECURITY_PRODUCT_STATE state, int settingsOk) const {
    std::function<void(WSC_SECURITY_PRODUCT_STATE, int)> hook;
    {
        std::lock_guard<std::mutex> guard(hooksLock_);
        hook = hooks_.securityCenter;
    }
    if (hook)
        hook(state, settingsOk);
}

// ---------------------------------------------------------------------------------
// Initialisation

int _AVScanner::initialize(int) {
    // Serialises with uninitialize(), so a stop cannot release the engine halfway through a start.
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    try {
        return setup();
    } catch (...) {
        __trace__.error(L"Unexpected error initializing the scanner");
        return 0;
    }
}

int _AVScanner::setup() {
    __trace__.info(L"\nInitializing scanner");
    std::wstring scannerFolder, engineFolder, quarantineFolder;
    {
        std::lock_guard<std::mutex> guard(foldersLock_);
        // Folders are copied under foldersLock_, so a concurrent setFolders() cannot change them
        // halfway through setup.
        scannerFolder = scannerFolder_.empty() ? getScannerPath() : scannerFolder_;
        engineFolder = engineFolder_.empty() ? getEnginePath() : engineFolder_;
        quarantineFolder = quarantineFolder_.empty() ? getQuarantineFolder() : quarantineFolder_;
    }
    AVScannerHooks hooks;
    {
        std::lock_guard<std::mutex> guard(hooksLock_);
        // One snapshot of the hooks serves the whole setup, including the forced update and the
        // on-demand start.
        hooks = hooks_;
    }

    // The quarantine folder is set and created, and the quarantine thread started, before any
    // engine work, so the thread runs even when the engine never loads.
    quarantine_->setQuarantineFolder(quarantineFolder);
    createQuarantineFolder(quarantineFolder);
    quarantine_->run();

    std::shared_ptr<QVAPIScanner> engine =
        hooks.makeScanner ? hooks.makeScanner()
                          : std::make_shared<QVAPIScanner>(options_, hooks.engineCallbacks);
    // Both the library folder and the scanner folder are the scanner folder.
    engine->setLibraryFolder(scannerFolder);
    engine->setScannerFolder(scannerFolder);
    engine->setEngineFolder(engineFolder);
    cleanMalwareNameFiles();
    std::shared_ptr<QVAPIScanner> previous;
    {
        std::lock_guard<std::mutex> guard(scannerLock_);
        // The new wrapper is published before it is loaded; until then isEngineLoaded() is false
        // and reloadEngine() refuses.
        previous = std::move(scanner_);
        scanner_ = engine;
    }
    // The previous wrapper is dropped outside scannerLock_, so its destruction, if this was its
    // last reference, does not run under the lock.
    previous.reset();

    const std::wstring latest = createPath(scannerFolder, L"latest");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        engine->initialize();
        if (engine->isLoaded())
            break;
        __trace__.warning(L"Scanner cannot be initialized from '%ls'", scannerFolder);
        __trace__.info(L"Attempting to restore from backup folder 'latest' to folder 'engine'");
        // synchronizeFolders() is treated as successful on 0: the next attempt loads again from
        // the restored engine folder.
        if (synchronizeFolders(latest, engineFolder) == 0) {
            __trace__.debug(L"Folder sync successful. Attempting another reload");
            telemetryError(L"Startup: successfully started the engine after a restore");
            continue;
        }
        __trace__.error(L"\tFolder sync unsuccessful. Attempting an update on folder 'latest'");
        telemetryError(L"Startup Error: cannot start the engine after a basic restore");
        // An empty hook counts as result 1, a failure. On a failure code the loop goes on to the
        // next load without restoring. On 0 or 4135 the refreshed "latest" is copied again: for
        // example, an update returning 4135 leads to a second synchronizeFolders().
        const unsigned int updated = hooks.forcedUpdate ? hooks.forcedUpdate() : 1u;
        if (updated != 0 && updated != kNothingNew)
            continue;
        __trace__.info(L"Attempting to restore the updated folder 'latest' to folder 'engine'");
        // A failed second restore ends the loop at once, even when an attempt remains.
        if (synchronizeFolders(latest, engineFolder) != 0) {
            __trace__.error(L"\tFolder sync unsuccessful. Aborting.");
            telemetryError(L"Startup Error: failed restarting the engine after a forced update");
            break;
        }
        __trace__.debug(L"Folder sync successful. Attempting another reload");
        telemetryError(L"Startup: successfully started the engine after a forced update and restore");
    }

    if (!engine->isLoaded()) {
        __trace__.warning(L"\n\nAntimalware functionality not activated due to an error");
        return -1;
    }

    // Versions are queried only for a loaded engine; the same record is shown in the trace, sent
    // to telemetry and copied into quarantine entries.
    versions_.query(engine.get());
    // Checking the level first avoids building the version text when it would not be printed.
    if (__trace__.getTraceLevel() >= TRACE_INFO)
        __trace__.info(L"%ls", versions_.infoText());
    if (hooks.telemetryVersions)
        hooks.telemetryVersions(versions_.labels());
    // Global settings reach the engine before on-demand scans and on-access scanning can use it.
    options_->applyGlobalSettings(engine.get());
    if (hooks.startOnDemand)
        hooks.startOnDemand();
    // Its result is not checked: setup reports 1 even when the engine refused on-access scanning
    // or the option disables it.
    startOnAccess();
    __trace__.info(L"\n\n\nScanner is initialized\n\n");
    return 1;
}

int _AVScanner::uninitialize() {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    try {
        __trace__.info(L"\nUninitializing Scanner");
        // On-access scanning is stopped first, while scanner_ still holds the engine that
        // stopOnAccess() talks to.
        stopOnAccess();
        AVScannerHooks hooks;
        {
            std::lock_guard<std::mutex> guard(hooksLock_);
            hooks = hooks_;
        }
        quarantine_->stop();
        quarantine_->join(-1);
        // The running on-demand scan ends before the engine it uses is released.
        if (hooks.stopOnDemand)
            hooks.stopOnDemand();
        // A reload that runs ends first.
        std::lock_guard<std::mutex> reloading(reloadLock_);
        // Moving the wrapper out makes scanner() return null from here on, so new reloads are
        // refused and new scans find no engine.
        std::shared_ptr<QVAPIScanner> engine;
        {
            std::lock_guard<std::mutex> guard(scannerLock_);
            engine = std::move(scanner_);
        }
        if (engine != nullptr)
            engine->uninitialize();
        // Whoever still holds the wrapper keeps it; its scans now answer "no engine".
    } catch (...) {
        __trace__.error(L"Unexpected error uninitializing the scanner");
    }
    // 0 in every case, an exception included.
    return 0;
}

// ---------------------------------------------------------------------------------
// Reload

int _AVScanner::reloadEngine(const std::wstring& folder) {
    // A cheap early refusal; reloadLock_ below is what actually keeps two reloads apart.
    if (restarting_.load()) {
        __trace__.debug(L"Cannot reload engine: Engine is currently restarting");
        return RELOAD_REFUSED;
    }
    // The local copy keeps the wrapper alive for the whole reload, even if scanner_ is replaced
    // meanwhile.
    std::shared_ptr<QVAPIScanner> engine = scanner();
    if (engine == nullptr || !engine->isLoaded()) {
        __trace__.debug(L"Cannot reload engine: Engine not loaded");
        return RELOAD_REFUSED;
    }
    // One reload at a time; the engine is not released while one runs.
    std::unique_lock<std::mutex> reloading(reloadLock_, std::try_to_lock);
    // try_to_lock refuses at once instead of queueing behind a running reload or a running
    // uninitialize().
    if (!reloading.owns_lock()) {
        __trace__.debug(L"Cannot reload engine: Engine is currently restarting");
        return RELOAD_REFUSED;
    }
    // isRestarting() reports true from here until the reload ends, on success or failure.
    restarting_ = true;
    __trace__.info(L"About to reload the engine");
    const int r = engine->reload(folder);
    if (r != 0) {
        __trace__.error(L"Cannot reload engine. Code %d", r);
        // On failure the versions are not queried again, so they still describe the engine from
        // before the reload.
        restarting_ = false;
        return r;
    }
    versions_.query(engine.get());
    if (__trace__.getTraceLevel() >= TRACE_INFO)
        __trace__.info(L"Engine reloaded.New engine information: \n%ls", versions_.infoText());
    // Only this one hook is needed, so it is copied alone under hooksLock_ and called outside the
    // lock.
    std::function<void(const std::map<std::wstring, std::wstring>&)> hook;
    {
        std::lock_guard<std::mutex> guard(hooksLock_);
        hook = hooks_.telemetryVersions;
    }
    if (hook)
        hook(versions_.labels());
    restarting_ = false;
    return 0;
}

// ---------------------------------------------------------------------------------
// On-access scanning

int _AVScanner::startOnAccess() {
    // Serialises with stopOnAccess(), so oaActive_ and the engine's started mark change together.
    std::lock_guard<std::mutex> guard(oaLock_);
    std::shared_ptr<QVAPIScanner> engine = scanner();
    // Without an engine whose on-access part is set up, nothing changes: no state, counter or
    // Security Center report.
    if (engine == nullptr || !engine->oaInitialized())
        return 0;
    // Any value other than 1 disables: oaActive_ is cleared, but on-access scanning that the
    // engine already runs is not stopped here.
    if (options_->getOptionNumeric(L"onaccess") != 1) {
        oaActive_ = false;
        __trace__.warning(L"On Access scanning configured disabled");
        return 0;
    }
    if (oaActive_.load()) {
        __trace__.debug(L"On Access scanning already enabled");
        return 0;
    }
    __trace__.debug(L"Starting OA Scanning");
    bool failed = false;
    // An engine already marked as started is not asked again; only the facade's state and the
    // reports follow.
    if (!engine->oaStarted()) {
        __trace__.info(L"Starting OnAccess scanning");
        // A missing entry point counts as -1, so it takes the failure path.
        const int r = engine->QVAPI_OA_start_scan != nullptr ? engine->QVAPI_OA_start_scan() : -1;
        if (r != 0 && r != kOAAlreadyRunning) {
            __trace__.error(L"Cannot start On Access scanning");
            engine->setOAStarted(false);
            failed = true;
        } else {
            __trace__.info(L"On Access scanning has been succesfully started (code: %d)", r);
            engine->setOAStarted(true);
        }
    } else {
        __trace__.debug(L"OnAccess is already enabled");
    }
    if (failed) {
        oaActive_ = false;
        // A failed start reports the product as off to Security Center and leaves oaActive_ false.
        securityCenter(WSC_SECURITY_PRODUCT_STATE_OFF, 1);
        telemetryError(L"Cannot start On Access scanning");
        return -1;
    }
    oaActive_ = true;
    _Statistics::getInstance().inc(OAACTIVATED);
    securityCenter(WSC_SECURITY_PRODUCT_STATE_ON, 1);
    return 0;
}

int _AVScanner::stopOnAccess() {
    std::lock_guard<std::mutex> guard(oaLock_);
    // The option only decides whether scanning starts: scanning that runs is stopped
    // whatever it says now.
    if (!oaActive_.load()) {
        __trace__.debug(L"On Access scanning already disabled");
        return 0;
    }
    std::shared_ptr<QVAPIScanner> engine = scanner();
    // A missing engine, or one without on-access set up, counts as a failure: -1 is returned and
    // oaActive_ stays true.
    bool failed = engine == nullptr || !engine->oaInitialized();
    if (!failed) {
        // An engine not marked as started needs no stop call and goes on to the success path.
        if (engine->oaStarted()) {
            __trace__.info(L"Stopping OnAccess scanning");
            const int r = engine->QVAPI_OA_stop_scan != nullptr ? engine->QVAPI_OA_stop_scan() : -1;
            if (r != 0) {
                __trace__.error(L"Cannot stop On Access scanning");
                failed = true;
            } else {
                __trace__.info(L"On Access scanning has been succesfully stopped");
                engine->setOAStarted(false);
            }
        } else {
            __trace__.debug(L"OnAccess is already disabled");
        }
    }
    if (failed) {
        telemetryError(L"Cannot stop On Access scanning");
        return -1;
    }
    oaActive_ = false;
    _Statistics::getInstance().inc(OADEACTIVATED);
    // A successful stop is reported to Security Center as snoozed, not off.
    securityCenter(WSC_SECURITY_PRODUCT_STATE_SNOOZED, 1);
    return 0;
}

// ---------------------------------------------------------------------------------
// On-demand scans

int _AVScanner::scanFile(QVAPI_INSTANCE instance, ScanRecord* record, const std::wstring& path) {
    // The whitelist is checked before the record, so a whitelisted path returns 31 even without a
    // record.
    Trace& log = logOf(record);
    log.debug(L"Scanning file %ls", path);
    if (whitelist_->isWhitelisted(path, record != nullptr ? record->trace : nullptr)) {
        log.warning(L"File %ls not scanned because it is whitelisted", path);
        return SCAN_SKIPPED;
    }
    // Without a record nothing is scanned or counted, and 0 is returned.
    if (record == nullptr)
        return 0;
    // Counted before the engine check, so a file is counted even when no wrapper is present to
    // scan it.
    ++record->filesSeen;
    std::shared_ptr<QVAPIScanner> engine = scanner();
    // The scan's own result is not used; only the detection fields it leaves in the record reach
    // applyAction().
    if (engine != nullptr)
        engine->scan(instance, record, path);
    applyAction(record, path);
    // Clearing after the action gives the next file of the same record an empty verdict, since
    // scanFile() does not clear before scanning.
    clearVerdict(*record);
    return 0;
}

void _AVScanner::applyAction(ScanRecord* record, const std::wstring& path) {
    Trace& log = logOf(record);
    // The option is read on every call, so a change to "actionod" applies from the next detected
    // file.
    const int action = options_->getOptionNumeric(L"actionod");
    // Only a nonzero malwareCount counts as a detection; the name and type fields are not looked
    // at.
    if (record->malwareCount == 0) {
        log.debug(L"No detection for file %ls", path);
        return;
    }
    log.debug(L"Applying option: '%ls' for the scanned file : '%ls'", actionName(action), path);
    _Statistics& stats = _Statistics::getInstance();
    switch (action) {
        case kAllow:
            stats.inc(FILES_ALLOWED);
            log.warning(L"Detected file is ignored: '%ls'", path);
            break;
        case kQuarantine:
            // A result of 0 counts as moved; the engine's version texts go with the quarantine
            // entry.
            if (quarantine_->moveToQuarantine(path, record, engineInfos(), true) == 0) {
                stats.inc(MOVETOQUA);
                log.warning(L"File marked to be moved into Quarantine");
            } else {
                log.error(L"Cannot move '%ls' into Quarantine.", path);
            }
            break;
        case kDelete:
            log.debug(L"File %s is being added in the erase list ", path);
            // The file is only queued for the quarantine thread, yet DELETED is counted and the
            // deletion logged here.
            quarantine_->queueForErasure(path);
            stats.inc(DELETED);
            log.warning(L"Detected file is deleted: '%ls'", path);
            break;
        case kRename: {
            // Counted before the rename is scheduled, so a failed schedule is counted too.
            stats.inc(RENAME);
            // The rename waits for the next start; the file stays where it is until then.
            const uint32_t r = SmartMoveFile(path, path + L".detected");
            if (r != 0)
                log.error(L"Cannot schedule the rename of '%ls': %ls", path, tgetErrorString(r));
            log.warning(L"Detected file is renamed: '%ls.detected'", path);
            break;
        }
        default:
            log.warning(L"Unknown action. File is ignored: '%ls'", path);
            break;
    }
}

int _AVScanner::detectFile(QVAPI_INSTANCE instance, ScanRecord* record, const std::wstring& path,
                           std::wstring& detection) {
    // Cleared first, so every early return leaves `detection` empty.
    detection.clear();
    Trace& log = logOf(record);
    log.debug(L"Scanning file %ls", path);
    if (whitelist_->isWhitelisted(path, record != nullptr ? record->trace : nullptr)) {
        log.warning(L"File %ls not scanned because it is whitelisted", path);
        return SCAN_SKIPPED;
    }
    // Without a record, 1 is returned and nothing is scanned.
    if (record == nullptr)
        return 1;
    ++record->filesSeen;
    // Cleared before the scan as well, so fields left by an earlier file cannot read as this
    // file's detection.
    clearVerdict(*record);
    std::shared_ptr<QVAPIScanner> engine = scanner();
    // Without a wrapper the result is 4002 and no scan runs.
    int r = engine != nullptr ? engine->scan(instance, record, path) : 4002;
    // An abort seen after a successful scan turns the result into 995, and `detection` stays
    // empty.
    if (r == 0 && record->abort.load())
        r = SCAN_ABORTED;
    if (r == 0 && record->malwareCount > 0) {
        detection = record->malwareName;
        // A detection always reads as one, even without a name.
        if (detection.empty())
            detection = record->malwareType.empty() ? L"unknown" : record->malwareType;
    }
    // The counters in the record, such as filesSeen, survive; only the verdict fields are reset.
    clearVerdict(*record);
    return r;
}
