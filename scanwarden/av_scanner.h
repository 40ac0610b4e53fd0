#pragma once
// The scanner facade: the one object through which the service uses the scan engine.
// It owns the engine wrapper and its version record, brings the engine up at the
// service start (restoring the engine folder from the backup folder "latest" and
// forcing an engine update when the engine does not start), switches on-access
// scanning on and off, reloads the engine after an update and applies the on-demand
// action to a file once it has been scanned.
//
// The wrapper is shared: callers take it with scanner() and keep it alive while they
// use it; uninitialize() releases the engine only after the on-demand scan that may
// use it has ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kitbase/platform/wintypes.h"
#include "kitbase/services/engine_infos.h"
#include "kitbase/services/wsc_comm_base.h"
#include "scanwarden/qvapi_scanner.h"
#include "scanwarden/scan_record.h"

class _Options;
class _Quarantine;
class _Whitelist;

// Result of a scan that was stopped before the file was scanned.
constexpr int SCAN_ABORTED = 995;
// Result of a scan of an excluded file.
constexpr int SCAN_SKIPPED = 31;
// Result of a reload that is refused.
constexpr int RELOAD_REFUSED = 67;

// What the facade needs from the rest of the service. The defaults reach the service's
// own components; tests replace them. An empty function is not called.
struct AVScannerHooks {
    // The forced engine update (one update run of the update thread's updaters):
    // 0 updated, 4135 nothing new, else a failure code.
    std::function<unsigned int()> forcedUpdate;
    // Starts the on-demand scan manager's and the scan scheduler's threads.
    std::function<void()> startOnDemand;
    // Stops a running on-demand scan and waits for its end, then stops the scan
    // manager's and the scan scheduler's threads.
    std::function<void()> stopOnDemand;
    // A telemetry error event (KPICallback::OnError).
    std::function<void(const std::wstring& text)> telemetryError;
    // The engine versions for telemetry (KPICallback::addVersions).
    std::function<void(const std::map<std::wstring, std::wstring>& labels)> telemetryVersions;
    // A Security Center status report (WSCComm::update_status).
    std::function<void(WSC_SECURITY_PRODUCT_STATE state, int settingsOk)> securityCenter;
    // The service's engine callbacks (log sink, on-access instance callbacks) handed
    // to every new engine wrapper.
    EngineCallbacks engineCallbacks;
    // Makes a new engine wrapper (tests give one of their own); empty: a wrapper with
    // the facade's options and engineCallbacks.
    std::function<std::shared_ptr<QVAPIScanner>()> makeScanner;
};

class _AVScanner {
public:
    // The service's own hooks, options, quarantine manager and whitelist.
    _AVScanner();
    // With other hooks and components (tests); null components are the process-wide ones.
    explicit _AVScanner(AVScannerHooks hooks, _Options* options = nullptr, _Quarantine* quarantine = nullptr,
                        _Whitelist* whitelist = nullptr);
    virtual ~_AVScanner();
    _AVScanner(const _AVScanner&) = delete;
    _AVScanner& operator=(const _AVScanner&) = delete;

    // The process-wide facade, created on first use.
    static _AVScanner& instance();
    // The service's own hooks (the update thread, the scan manager and scheduler,
    // telemetry, Security Center).
    static AVScannerHooks serviceHooks();

    virtual std::wstring className() const { return L"AVScanner"; }

    // Brings the engine up: 1 ready, -1 not usable, 0 after an unexpected error. The
    // quarantine thread runs afterwards either way. The argument is not used.
    int initialize(int = 1);
    // Stops on-access scanning, the quarantine thread, the on-demand scan (waiting for
    // it) and the scan manager and scheduler threads, then releases the engine. 0.
    int uninitialize();
    // Reloads the engine from `folder`: 0 reloaded, 67 refused (a reload runs or no
    // engine is loaded), else the engine's code.
    int reloadEngine(const std::wstring& folder);
    // 0 on-access scanning runs (or nothing to do), -1 the engine refused to start it.
    int startOnAccess();
    // 0 on-access scanning stopped (or nothing to do), -1 the engine refused to stop it
    // or it was never set up.
    int stopOnAccess();
    // Scans one file on demand with the scan's own instance and record and applies the
    // on-demand action (option `actionod`) to a detection: 31 excluded, else 0.
    int scanFile(QVAPI_INSTANCE instance, ScanRecord* record, const std::wstring& path);
    // Scans one file and only reports: 31 excluded, 995 aborted, the engine's code when
    // the scan failed, else 0 with `detection` set to the detection name (empty when
    // nothing was found). No action is applied and no counter raised; the record's
    // detection fields are cleared afterwards.
    int detectFile(QVAPI_INSTANCE instance, ScanRecord* record, const std::wstring& path,
                   std::wstring& detection);

    // The current engine wrapper (null before initialize and after uninitialize).
    std::shared_ptr<QVAPIScanner> scanner() const;
    // A wrapper is present and loaded.
    bool isEngineLoaded() const;
    // On-access scanning was started through this facade and not stopped since.
    bool isOAActive() const { return oaActive_.load(); }
    // A reload runs.
    bool isRestarting() const { return restarting_.load(); }

    EngineVersions& versions() { return versions_; }
    // The engine's version texts as quarantine entries keep them.
    EngineInfos engineInfos() const { return versions_.engineInfos(); }

    // The folders used by initialize(): the scanner folder (engine library and backup
    // folder "latest"), the engine folder and the quarantine folder. Empty values are
    // the product's folders.
    void setFolders(const std::wstring& scannerFolder, const std::wstring& engineFolder,
                    const std::wstring& quarantineFolder);
    void setHooks(AVScannerHooks hooks);

    // Name of an on-demand action ("ALLOW", "QUARANTINE", "DELETE", "RENAME"; empty
    // for any other value).
    static std::wstring actionName(int action);

private:
    void telemetryError(const std::wstring& text) const;
    void securityCenter(WSC_SECURITY_PRODUCT_STATE state, int settingsOk) const;
    int bringUp();
    int setup();
    void applyAction(ScanRecord* record, const std::wstring& path);

    mutable std::mutex hooksLock_;
    AVScannerHooks hooks_;
    _Options* options_;
    _Quarantine* quarantine_;
    _Whitelist* whitelist_;

    mutable std::mutex scannerLock_;
    std::shared_ptr<QVAPIScanner> scanner_;
    // Serialises initialize and uninitialize.
    std::mutex lifecycleLock_;
    // Serialises the on-access switches.
    std::mutex oaLock_;
    // Held by a reload; uninitialize waits for it.
    std::mutex reloadLock_;
    std::atomic<bool> restarting_{false};
    std::atomic<bool> oaActive_{false};
    EngineVersions versions_;

    mutable std::mutex foldersLock_;
    std::wstring scannerFolder_;
    std::wstring engineFolder_;
    std::wstring quarantineFolder_;
};
