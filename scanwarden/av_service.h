#pragma once
// The service object: the service framework calls its start, stop, reload, shutdown and
// pre-shutdown. Its start builds the running service in a fixed order, its stop takes it
// down in its own; it runs a product setup left pending by an update, runs the driver
// removal at pre-shutdown when one is pending, and keeps the last notification that the
// tray program fetches over the command channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kitbase/core/kernel_objects.h"
#include "kitbase/services/service_base.h"

class CommandThread;
class CommandThreadEnc;
class DispatcherThread;
class LogCleaner;
class ServiceHeartBeat;
class StatsDB;
class SuperviseLumenpost;

class CAVService : public CServiceBase {
public:
    // The process-wide service object, built on first use with the service name that
    // setServiceName gave before (the entry point loads it first thing).
    static CAVService& instance();
    static void setServiceName(const std::wstring& name);

    explicit CAVService(const std::wstring& serviceName);
    ~CAVService() override;

    void OnStart(DWORD argc, wchar_t** argv) override;
    void OnStop() override;
    void OnReload() override;
    void OnShutdown() override;
    void OnPreShutdown() override;

    // Keeps a notification for the tray program (when notifications are allowed).
    void notify(const std::wstring& text);
    // A notification in its marked form: the text in angle brackets.
    void notifyUpdate(const std::wstring& text);
    // The notification of an on-access detection: kind 0 malware, 1 suspicious; action 0
    // allow, 1 quarantine, 2 delete, 3 deny, 4 rename.
    void notifyOnAccessDetection(unsigned int kind, const std::wstring& path, const std::wstring& detection,
                                 const std::wstring& type, unsigned int action);
    // A copy of the last notification (empty until the first).
    std::wstring lastNotification() const;

    // A path as the notification shows it: whole when shorter than 16 characters,
    // else its file name when that is, else the name's first and last 7 characters.
    static std::wstring shortenPathForDisplay(const std::wstring& path);
    // True when a detection notification template holds exactly four text conversions
    // ("%ls" or "%s") and no other conversion ("%%" stands for itself); the branding
    // library's templates are used only then.
    static bool isUsableNotificationTemplate(const std::wstring& text);

    // How the process ends from inside a start (second instance, pending setup); tests
    // replace it.
    static void setProcessExit(void (*exitFunction)(int));
    // Starts the scanner set-up work item on a thread of its own: false when it could
    // not be started. Tests replace it; an empty function restores the default.
    using WorkItemLauncher = std::function<bool(std::thread& slot, std::function<void()> work)>;
    static void setWorkItemLauncher(WorkItemLauncher launcher);

    // How long the stop waits for a scanner set-up that is still bringing the engine
    // up (60 s unless changed).
    void setSetupWait(std::chrono::milliseconds wait);

    // The plain and the scrambled listener (null before the first start).
    DispatcherThread* plainDispatcher() const { return plainDispatcher_.get(); }
    DispatcherThread* scrambledDispatcher() const { return scrambledDispatcher_.get(); }
    ServiceHeartBeat* heartbeat() const { return heartbeat_.get(); }
    SuperviseLumenpost* traySupervisor() const { return traySupervisor_.get(); }
    LogCleaner* logCleaner() const { return logCleaner_.get(); }
    // True once the scanner set-up has got past bringing the engine up (or skipped it).
    bool isScannerSetupDone() const;

private:
    void scannerSetup();
    void registerWithSecurityCenter();
    void joinSecurityCenterThread();
    // Runs a setup left pending by an update; true when a setup program was started
    // (the process then ends).
    bool runPendingInstallation();
    [[noreturn]] void endProcess(int code);

    std::wstring serviceName_;
    std::atomic<int> stopFlag_{0};
    Mutex singleInstance_;
    std::atomic<bool> holdsSingleInstance_{false};

    // Owned as the service's start made them; a later start replaces them.
    std::thread securityCenterThread_;
    std::mutex securityCenterLock_;
    std::unique_ptr<SuperviseLumenpost> traySupervisor_;
    std::unique_ptr<ServiceHeartBeat> heartbeat_;
    std::unique_ptr<LogCleaner> logCleaner_;
    std::unique_ptr<DispatcherThread> plainDispatcher_;
    std::unique_ptr<CommandThread> plainHandler_;
    std::unique_ptr<DispatcherThread> scrambledDispatcher_;
    std::unique_ptr<CommandThreadEnc> scrambledHandler_;
    std::unique_ptr<StatsDB> statsDB_;

    // The scanner set-up work item and its progress.
    enum class SetupPhase { Idle, BringingUp, Done };
    std::thread scannerSetupThread_;
    mutable std::mutex setupLock_;
    std::condition_variable setupChanged_;
    SetupPhase setupPhase_ = SetupPhase::Idle;
    // Set by a stop that gave up waiting: the set-up releases the engine itself.
    bool releaseAfterSetup_ = false;
    // The set-up called the scanner's initialize, whose threads run even without an
    // engine: the stop uninitialises it then too.
    bool scannerInitialized_ = false;
    std::chrono::milliseconds setupWait_{60000};

    mutable std::mutex notificationLock_;
    std::wstring lastNotification_;
};
