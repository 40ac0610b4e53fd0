/*
 * Runs the antivirus service's start, stop, reload and shutdown callbacks and builds the text of
 * user notifications. OnStart applies pending renames, claims the single-instance mutex and may
 * hand the process over to a pending setup program. It then reads the configuration, registers
 * with Security Center on one thread, brings up the scanner on another, and starts the update
 * thread, the two command listeners, telemetry, statistics and the helper threads. OnStart,
 * OnStop, scannerSetup and the destructor share setupPhase_, stopFlag_, releaseAfterSetup_ and
 * scannerInitialized_ under setupLock_ with setupChanged_. This way the engine is released exactly
 * once, even when a set-up outlasts the stop's wait. OnReload is OnStop followed by OnStart in the
 * same process.
 */
#include "scanwarden/av_service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "kitbase/core/authenticode.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/process.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/thread.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/format.h"
#include "kitbase/platform/pending_renames.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/kpi_callback.h"
#include "kitbase/services/statistics.h"
#include "kitbase/services/stats_db.h"
#include "kitbase/services/wsc_comm.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/command_thread.h"
#include "scanwarden/heartbeat.h"
#include "scanwarden/log_cleaner.h"
#include "scanwarden/options.h"
#include "scanwarden/supervise_lumenpost.h"
#include "scanwarden/update.h"

namespace {

// Service states passed to SetServiceStatus, and the event type used for event log entries.
constexpr DWORD kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr WORD kInformation = 4;

// Set through setServiceName() and read once, when instance() first builds the service.
std::mutex g_nameLock;
std::wstring g_serviceName;
// Optional replacement exit, called by endProcess() before _exit.
void (*g_exit)(int) = nullptr;

std::mutex g_launcherLock;
// Starts the scanner set-up thread; when empty, OnStart uses launchOnOwnThread.
CAVService::WorkItemLauncher g_launcher;

// Thread::stop waits (bounded) for the body to end; a body that has ended is joined
// too, so that no finished thread is left unjoined when the process ends.
void stopThread(Thread& thread) {
    thread.stop();
    thread.join(0);
}

// std::thread reports a failure to start by throwing std::system_error. The code goes to
// SetLastError, EAGAIN as 8 and any other as its own value, so OnStart can read it with
// GetLastError().
bool launchOnOwnThread(std::thread& slot, std::function<void()> work) {
    try {
        slot = std::thread(std::move(work));
        return true;
    } catch (const std::system_error& e) {
        SetLastError(static_cast<DWORD>(e.code().value() == EAGAIN ? 8 : e.code().value()));
        return false;
    }
}

// The pending installation: the setup program an update left for the next start.
class PendingInstallation : public Thread {
public:
    // The registry value as read: the setup program's path and its parameters.
    explicit PendingInstallation(std::wstring value)
        : Thread(nullptr, L"PendingInstallation"), value_(std::move(value)) {}
    // Stops and joins before value_ is destroyed, so main() never reads a destroyed member.
    ~PendingInstallation() override {
        stop();
        join(-1);
    }
    int main() override {
        __trace__.warning(
            L"Found a pending update installation. This process will execute the update and then exit");
        // The path may stand in double quotes (a path with blanks); the parameters follow.
        std::wstring path, parameters;
        std::wstring value = value_;
        ttrim_all(value);
        // A quoted path ends at the next quote: `"a b.exe" -x` gives path `a b.exe` and parameters
        // `-x`. Without a closing quote, everything after the first quote is the path.
        if (!value.empty() && value[0] == L'"') {
            size_t close = value.find(L'"', 1);
            path = value.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
            if (close != std::wstring::npos)
                parameters = value.substr(close + 1);
        } else {
            // Unquoted, the path ends at the first blank: `setup.exe /s /v` gives path `setup.exe`
            // and parameters `/s /v`.
            size_t blank = value.find(L' ');
            path = value.substr(0, blank);
            if (blank != std::wstring::npos)
                parameters = value.substr(blank + 1);
        }
        ttrim_all(path);
        ttrim_all(parameters);
        int result = -1;
        __trace__.info(L"Checking code signature of %ls", path);
        // Only a program whose signature verifies is started; any other is removed when it is a
        // regular file.
        if (!VerifyCertificate(path)) {
            __trace__.error(
                L"Can not validate the product update file '%ls'. File is corrupt and will be deleted.",
                path);
            // Only a regular file at exactly that path is removed.
            if (isRegularFile(path))
                std::remove(WS2S(path).c_str());
        } else {
            __trace__.debug(L"Executing: '%ls' with parameters '%ls'", path, parameters);
            if (::execute(path, parameters, false, false)) {
                __trace__.info(L"Successfully executed the update program '%ls'", path);
                result = 1;
            } else {
                __trace__.error(L"Could not execute the update program '%ls'. Code: %x", path,
                                GetLastError());
            }
        }
        // Both values are removed whatever the outcome, so the same pending installation is not
        // tried again at the next start.
        delRegValue(L"AVPendingSetup");
        delRegValue(L"AVPendingSetupType");
        // 1 only when the program was launched; runPendingInstallation() stops the service only on
        // 1.
        return result;
    }

private:
    std::wstring value_;
};

// The five action texts of detection notifications, loaded once.
const std::wstring& actionText(unsigned int action) {
    // Built once, on first use, with thread-safe static initialisation; `action` must be below 5,
    // which notifyOnAccessDetection() checks.
    static const std::wstring texts[5] = {getString(1048), getString(1047), getString(1050), getString(1049),
                                          getString(1062)};
    return texts[action];
}

}  // namespace

// A notification template must hold exactly four text conversions and nothing else that
// takes an argument; otherwise the built-in one is used.
bool CAVService::isUsableNotificationTemplate(const std::wstring& text) {
    int conversions = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        // "%%" is a literal percent sign and not counted.
        if (i + 1 < text.size() && text[i + 1] == L'%') {
            ++i;
            continue;
        }
        // compare() near the end of the text compares a shorter piece and fails, so a lone
        // trailing '%' reaches the rejecting branch below.
        if (text.compare(i, 3, L"%ls") == 0) {
            ++conversions;
            i += 2;
        } else if (text.compare(i, 2, L"%s") == 0) {
            ++conversions;
            i += 1;
        } else {
            return false;
        }
    }
    // For example, "Found %ls in %s (%ls) %ls 100%%" has four conversions and is accepted; with
    // "%d" in it, or three conversions, it is not.
    return conversions == 4;
}

namespace {

// Fills the four text conversions of an accepted template in order.
std::wstring fillTemplate(const std::wstring& text, const std::wstring (&values)[4]) {
    // Relies on isUsableNotificationTemplate() having accepted the text: only then does `next`
    // stay within the four values.
    std::wstring out;
    int next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == L'%') {
            out += L'%';
            ++i;
        } else {
            // "%ls" skips two characters and "%s" one, matching the counting in
            // isUsableNotificationTemplate().
            out += values[next++];
            i += text.compare(i, 3, L"%ls") == 0 ? 2 : 1;
        }
    }
    return out;
}

}  // namespace

// Must run before the first instance() call; later names do not reach the service already built.
void CAVService::setServiceName(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(g_nameLock);
    g_serviceName = name;
}

CAVService& CAVService::instance() {
    // The name is read under g_nameLock once, when the static is first constructed.
    static CAVService service([] {
        std::lock_guard<std::mutex> guard(g_nameLock);
        return g_serviceName;
    }());
    return service;
}

// Not locked: meant to be set before endProcess() can run.
void CAVService::setProcessExit(void (*exitFunction)(int)) {
    g_exit = exitFunction;
}

CAVService::CAVService(const std::wstring& serviceName)
    : CServiceBase(serviceName.c_str(), TRUE, TRUE, TRUE, FALSE),
      serviceName_(serviceName),
      // Private to the service's user: another local user must not be able to take
      // the name first and so keep the service from starting.
      singleInstance_(L"Global\\Scan-Warden-Unique", MutexScope::CreatorOnly) {}

void CAVService::setWorkItemLauncher(WorkItemLauncher launcher) {
    std::lock_guard<std::mutex> guard(g_launcherLock);
    g_launcher = std::move(launcher);
}

// The longest time OnStop waits for a running set-up before leaving the engine release to it.
void CAVService::setSetupWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> guard(setupLock_);
    setupWait_ = wait;
}

bool CAVService::isScannerSetupDone() const {
    std::lock_guard<std::mutex> guard(setupLock_);
    return setupPhase_ == SetupPhase::Done;
}

// The stop flag and notification end scannerSetup()'s final wait loop, so the join below returns.
CAVService::~CAVService() {
    {
        std::lock_guard<std::mutex> guard(setupLock_);
        stopFlag_ = 1;
    }
    setupChanged_.notify_all();
    if (scannerSetupThread_.joinable())
        scannerSetupThread_.join();
    // The listeners end before the handlers they call go.
    statsDB_.reset();
    scrambledDispatcher_.reset();
    plainDispatcher_.reset();
    scrambledHandler_.reset();
    plainHandler_.reset();
    logCleaner_.reset();
    heartbeat_.reset();
    traySupervisor_.reset();
    // Last, because a registration thread may still be running when OnStart failed or OnStop never
    // ran.
    joinSecurityCenterThread();
}

// Called both by scannerSetup() and by the stop paths; the lock keeps two threads from joining the
// same std::thread.
void CAVService::joinSecurityCenterThread() {
    std::lock_guard<std::mutex> guard(securityCenterLock_);
    if (securityCenterThread_.joinable())
        securityCenterThread_.join();
}

// The trace is closed first so its last lines are written, since _exit skips buffered output and
// destructors.
void CAVService::endProcess(int code) {
    closetrace();
    if (g_exit)
        g_exit(code);
    // Threads may still run: no static destructors under them.
    _exit(code);
}

// An empty value means no pending installation, and the service starts normally.
bool CAVService::runPendingInstallation() {
    const std::wstring value = getSRegValue(L"AVPendingSetup");
    if (value.empty()) {
        __trace__.debug(L"No pending installation found.");
        return false;
    }
    PendingInstallation installation(value);
    // The installation thread's result must be 1, meaning the setup program was launched, for the
    // service to stop for it.
    if (installation.execute() != 1)
        return false;
    __trace__.warning(
        L"The update program is going to be executed as Pending Installation. The service will stop now");
    // Reports stop-pending before the caller ends the process with code 0.
    SetServiceStatus(kStopPending);
    WriteEventLogEntry((serviceName_ + L" Stopped").c_str(), kInformation, true);
    return true;
}

void CAVService::OnStart(DWORD, wchar_t**) {
    // The renames left for the next start of the machine are done first.
    std::vector<kitbase::PendingRenameFailure> failures;
    // Done before anything else opens the renamed files; each failure is traced and the start goes
    // on.
    kitbase::applyPendingRenames(&failures);
    for (const auto& f : failures)
        __trace__.error(L"Cannot move '%ls' to '%ls' as planned: %ls", f.rename.first, f.rename.second,
                        tgetErrorString(f.error));

    SetServiceStatus(kStartPending);
    // A reload inside this process already holds the lock.
    if (!holdsSingleInstance_) {
        // Either an existing mutex or a failed Create ends the process with code 1, before any
        // component starts.
        if (singleInstance_.checkIfExists() || singleInstance_.Create() != 0) {
            __trace__.error(L"Another instance is running. Exiting");
            endProcess(1);
        }
        holdsSingleInstance_ = true;
    }
    if (runPendingInstallation())
        endProcess(0);

    // A set-up of an earlier start that its stop did not wait for ends first (the stop
    // flag is still set, so it does not bring the engine up again).
    if (scannerSetupThread_.joinable())
        scannerSetupThread_.join();
    {
        // Reset under setupLock_ after the join, so the new set-up and OnStop see only this
        // start's state.
        std::lock_guard<std::mutex> guard(setupLock_);
        stopFlag_ = 0;
        setupPhase_ = SetupPhase::Idle;
        releaseAfterSetup_ = false;
        scannerInitialized_ = false;
    }

    _Options& options = _Options::instance();
    options.setConfigFile(getConfigFile());
    // The configuration is read before any component that reads options is started.
    options.readCfg();
    // A synchronisation mark left from before is stale now.
    WSCComm::clearStaleSync();

    {
        std::lock_guard<std::mutex> guard(securityCenterLock_);
        // A registration thread from an earlier start is joined before its std::thread is
        // replaced; assigning over a joinable std::thread would call std::terminate.
        if (securityCenterThread_.joinable())
            securityCenterThread_.join();
        securityCenterThread_ = std::thread([this] { registerWithSecurityCenter(); });
    }
    SetServiceStatus(kStartPending);

    WorkItemLauncher launcher;
    {
        std::lock_guard<std::mutex> guard(g_launcherLock);
        launcher = g_launcher;
    }
    // Without an installed launcher, the set-up runs on its own std::thread.
    if (!launcher)
        launcher = &launchOnOwnThread;
    {
        std::lock_guard<std::mutex> guard(setupLock_);
        // Set before the launch, so an OnStop that comes while the thread is starting already
        // waits for it.
        setupPhase_ = SetupPhase::BringingUp;
    }
    // On a failed launch the phase goes back to Idle, so OnStop does not wait. The code from
    // GetLastError() is thrown to the caller of OnStart.
    if (!launcher(scannerSetupThread_, [this] { scannerSetup(); })) {
        const unsigned long code = GetLastError();
        {
            std::lock_guard<std::mutex> guard(setupLock_);
            setupPhase_ = SetupPhase::Idle;
        }
        // Nothing joins the registration thread on this path but this.
        joinSecurityCenterThread();
        throw code;
    }

    // The update thread starts without waiting for the scanner set-up.
    Update::instance().run();
    _Statistics::getInstance();
    // A function-local static: constructed on the first start only and kept across reloads.
    static _OEMResource oem;

    // Each start makes new listeners: a stopped listener is not started again.
    const std::wstring address = options.getOptionString(3u);
    // The old listeners are destroyed before the handlers they point to are replaced by the
    // assignments below.
    plainDispatcher_.reset();
    scrambledDispatcher_.reset();
    plainHandler_ = std::make_unique<CommandThread>();
    plainDispatcher_ =
        std::make_unique<DispatcherThread>(plainHandler_.get(), address, options.getOptionNumeric(4u));
    plainDispatcher_->run();
    // The second listener serves the command handler built with an empty string argument, on the
    // port from option 5.
    scrambledHandler_ = std::make_unique<CommandThreadEnc>(std::string());
    scrambledDispatcher_ =
        std::make_unique<DispatcherThread>(scrambledHandler_.get(), address, options.getOptionNumeric(5u));
    scrambledDispatcher_->run();

    KPICallback::instance().Initialize(static_cast<unsigned int>(options.getOptionNumeric(L"telemetry")));
    // A new statistics database object on every start; OnStop flushes into it.
    statsDB_ = std::make_unique<StatsDB>(getStatsDB());

    heartbeat_.reset();
    // The heartbeat runs only when option 70 is nonzero.
    if (options.getOptionNumeric(70u) != 0) {
        heartbeat_ = std::make_unique<ServiceHeartBeat>(getHeartbeatClientName());
        heartbeat_->run();
    }
    logCleaner_ = std::make_unique<LogCleaner>();
    logCleaner_->run();
    traySupervisor_.reset();
    // No tray supervisor on a server system; traySupervisor_ stays null there and OnStop skips it.
    if (isServer()) {
        __trace__.info(L"No Systray supervision is attempted");
    } else {
        traySupervisor_ = std::make_unique<SuperviseLumenpost>();
        traySupervisor_->run();
    }
    WriteEventLogEntry((serviceName_ + L" Started").c_str(), kInformation, true);
}

void CAVService::scannerSetup() {
    // The stop flag is read under the lock, since OnStop may set it while this thread starts.
    bool bringUp = false;
    {
        std::lock_guard<std::mutex> guard(setupLock_);
        // A stop that came first leaves the engine down.
        bringUp = stopFlag_ == 0;
    }
    if (bringUp) {
        // Option 7 at 0 leaves the engine down: scannerInitialized_ stays false, so OnStop
        // releases only an engine it finds loaded.
        if (_Options::instance().getOptionNumeric(7u) == 0) {
            __trace__.warning(L"Antimalware is deactivate in the configuration file (option 'antimalware').");
        } else {
            {
                std::lock_guard<std::mutex> guard(setupLock_);
                // Set before initialize(), so OnStop releases the scanner even when initialize()
                // fails partway through.
                scannerInitialized_ = true;
            }
            if (_AVScanner::instance().initialize(1) == 1)
                __trace__.info(L"\n\n\nAntivirus Service initialization complete\n\n");
            else
                __trace__.warning(L"\nCannot setup the AVScanner");
        }
    }
    bool release = false;
    {
        std::lock_guard<std::mutex> guard(setupLock_);
        // Done and the release request are read in the same lock as OnStop's wait. Either OnStop
        // sees Done and releases the engine itself, or it has set releaseAfterSetup_ first and
        // this thread releases it.
        setupPhase_ = SetupPhase::Done;
        release = releaseAfterSetup_;
    }
    setupChanged_.notify_all();
    // The stop gave up waiting for us and has gone on: the scanner goes down here.
    if (release)
        _AVScanner::instance().uninitialize();

    // The set-up thread waits for the registration thread to end.
    joinSecurityCenterThread();
    std::unique_lock<std::mutex> guard(setupLock_);
    // The thread stays alive until a stop, so OnStop can join it; the one-second timeout only adds
    // a periodic recheck to the notification.
    while (stopFlag_ == 0)
        setupChanged_.wait_for(guard, std::chrono::seconds(1));
}

void CAVService::registerWithSecurityCenter() {
    const std::wstring path = getStatusmith();
    const std::wstring name = getString(1002);
    const std::wstring folder = createPath(getScannerPath(), L"elam_ppl");
    WSCComm& wsc = WSCComm::instance();
    // Windows 10 RS5 and later get the product id from option "scannerproductid"; older systems
    // get the all-ones value.
    if (IsWindows10RS5AndAbove())
        wsc.initialize(static_cast<unsigned int>(_Options::instance().getOptionNumeric(L"scannerproductid")));
    else
        wsc.initialize(0xFFFFFFFFu);
    // A failed registration is only traced; the service runs on without it.
    if (wsc.register_remediation(path.c_str(), name.c_str(), folder.c_str()) != 0)
        __trace__.error(L"Cannot register the remediation program");
}

void CAVService::OnStop() {
    {
        std::lock_guard<std::mutex> guard(setupLock_);
        // Set first, so a set-up thread that has not yet begun leaves the engine down.
        stopFlag_ = 1;
    }
    setupChanged_.notify_all();
    if (logCleaner_)
        stopThread(*logCleaner_);
    SetServiceStatus(kStopPending);
    // Statistics are written early, before the components go down, and again at the end of the
    // stop.
    _Statistics::getInstance().flush(statsDB_.get());
    if (heartbeat_)
        stopThread(*heartbeat_);
    if (traySupervisor_)
        stopThread(*traySupervisor_);
    // A listener returns from stop only when no exchange uses its handler any more.
    if (plainDispatcher_)
        plainDispatcher_->stop();
    if (scrambledDispatcher_)
        scrambledDispatcher_->stop();
    // The handlers go only after both listeners have stopped, because each listener calls its
    // handler.
    plainHandler_.reset();
    scrambledHandler_.reset();

    // The engine is released only once the set-up has got past bringing it up; a set-up
    // that takes longer than the wait releases it itself when it gets there.
    bool setupFinished = true;
    bool initialized = false;
    {
        std::unique_lock<std::mutex> guard(setupLock_);
        // With the predicate, wait_for returns false only when the timeout passes with the phase
        // still BringingUp; Idle, when no set-up was launched, counts as finished.
        setupFinished = setupChanged_.wait_for(guard, setupWait_,
                                               [this] { return setupPhase_ != SetupPhase::BringingUp; });
        if (!setupFinished)
            releaseAfterSetup_ = true;
        initialized = scannerInitialized_;
    }
    if (!setupFinished)
        __trace__.warning(L"The scanner set-up is still running; it releases the engine when it ends");
    else if (initialized || _AVScanner::instance().isEngineLoaded())
        _AVScanner::instance().uninitialize();
    // The update thread is stopped only after the engine has been released.
    stopThread(Update::instance());
    // An unfinished set-up thread is not joined here; the next OnStart or the destructor joins it.
    if (setupFinished && scannerSetupThread_.joinable())
        scannerSetupThread_.join();
    // What was counted while the components went down (the last verdicts, the end of a
    // running scan) is written too; nothing happens when nothing was counted.
    _Statistics::getInstance().flush(statsDB_.get());
    __trace__.info(L"\n\n\nAntivirus Service uninitialization complete\n\n");
    WriteEventLogEntry((serviceName_ + L" Stopped").c_str(), kInformation, true);
}

void CAVService::OnReload() {
    __trace__.info(L"Reloading the product with a new configuration");
    __trace__.info(L"-----------------------\nReloading started\n");
    // holdsSingleInstance_ stays true across the stop, so OnStart does not try to create the
    // single-instance mutex a second time.
    OnStop();
    OnStart(0, nullptr);
    // The service runs again: the framework reports nothing after a reload.
    SetServiceStatus(kRunning);
}

void CAVService::OnShutdown() {
    __trace__.debug(L"Computer is shutting down");
}

void CAVService::OnPreShutdown() {
    __trace__.debug(L"Computer is pre-shutting down");
    // Runs only when the pending setup type is "program"; any other value, an empty one included,
    // does nothing.
    if (getSRegValue(L"AVPendingSetupType") != L"program") {
        __trace__.debug(L"No OnPreShutdown program to execute");
        return;
    }
    // The "e" mode flag, a glibc extension, opens the log close-on-exec, so the uninstaller
    // started below does not inherit it. Without the file, notes go to stderr.
    FILE* log = fopen(WS2S(getLogFolder() + L"/preshutdown.log").c_str(), "we");
    FILE* out = log ? log : stderr;
    auto note = [&](const std::wstring& text) {
        std::string bytes = WS2S(L"\n" + text);
        fputs(bytes.c_str(), out);
    };
    __trace__.info(L"Uninstalling the drivers");
    note(L"Uninstalling the drivers");
    const std::wstring setupLog = getScannerPath() + L"/vrn_setup.log";
    // Keeps one earlier uninstaller log: the old ".old" is removed, then the current log is
    // renamed to it.
    std::remove(WS2S(setupLog + L".old").c_str());
    std::rename(WS2S(setupLog).c_str(), WS2S(setupLog + L".old").c_str());
    if (execute(getScannerPath() + L"/vrn_setup.exe", L"uninstall silent", false, false)) {
        __trace__.info(L"Successfully executed the drivers uninstallation program");
        note(L"Successfully executed the drivers uninstallation program");
    } else {
        __trace__.error(L"Could not execute the drivers setup program");
        note(L"Could not execute the drivers setup program");
    }
    if (log)
        fclose(log);
}

void CAVService::notify(const std::wstring& text) {
    // Option 12 at 0 drops the text: it is only traced and lastNotification_ keeps the previous
    // one.
    if (_Options::instance().getOptionNumeric(12u) == 0) {
        __trace__.warning(L"Notification suppressed: %ls", text);
        return;
    }
    std::lock_guard<std::mutex> guard(notificationLock_);
    // Only the most recent text is kept; each notification replaces the one before it.
    lastNotification_ = text;
}

void CAVService::notifyUpdate(const std::wstring& text) {
    // Update notifications are wrapped in angle brackets; on-access detections use parentheses.
    notify(L"<" + text + L">");
}

std::wstring CAVService::lastNotification() const {
    std::lock_guard<std::mutex> guard(notificationLock_);
    return lastNotification_;
}

std::wstring CAVService::shortenPathForDisplay(const std::wstring& path) {
    // Paths under 16 characters are shown whole, and so are file names under 16.
    if (path.size() < 16)
        return path;
    const std::wstring name = getFilename(path);
    if (name.size() < 16)
        return name;
    // Longer names keep 7 characters at each end: "averyverylongfilename.exe" becomes
    // "averyve..ame.exe", 16 characters.
    return name.substr(0, 7) + L".." + name.substr(name.size() - 7);
}

void CAVService::notifyOnAccessDetection(unsigned int kind, const std::wstring& path,
                                         const std::wstring& detection, const std::wstring& type,
                                         unsigned int action) {
    // Only kinds 0 and 1 and actions 0 to 4 are shown; other values are dropped without a trace,
    // which also keeps actionText() within its array.
    if (kind > 1 || action > 4)
        return;
    std::wstring pattern = getString(kind == 0 ? 1045 : 1046);
    if (!isUsableNotificationTemplate(pattern)) {
        // An empty template falls back without a trace; only a non-empty unusable one is reported.
        if (!pattern.empty())
            __trace__.error(L"The notification template %d is not usable; the built-in one is used",
                            kind == 0 ? 1045 : 1046);
        pattern =
            kind == 0 ? L"Malware %ls (%ls, %ls) found: %ls" : L"Suspicious file %ls (%ls, %ls) found: %ls";
    }
    const std::wstring values[4] = {shortenPathForDisplay(path), detection, type, actionText(action)};
    std::wstring text = fillTemplate(pattern, values);
    // Cut to 253 characters before the parentheses are added.
    if (text.size() > 253)
        text.resize(253);
    // Option 17 gates on-access notifications; notify() then also checks option 12, so both must
    // be nonzero for the text to be kept.
    if (_Options::instance().getOptionNumeric(17u) != 0)
        notify(L"(" + text + L")");
    else
        __trace__.warning(L"OA Notification suppressed: %ls", text);
}
