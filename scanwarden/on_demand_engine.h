#pragma once
// What an on-demand scan needs from the scanning engine, one object per scan. The
// service's object goes through the scanner facade and holds the engine wrapper alive
// for the life of the scan, so a scan never outlives the engine it uses. Tests put in
// an engine of their own.
#include <memory>
#include <string>

#include "scanwarden/qvapi_interface.h"
#include "scanwarden/scan_record.h"

class OnDemandEngine {
public:
    enum class State { NotLoaded, NotInitialized, Ready };

    virtual ~OnDemandEngine() = default;

    virtual State state() = 0;
    // Creates an engine instance (zeroed configuration): 0 and the handle, or the
    // engine's code.
    virtual int createInstance(QVAPI_INSTANCE& instance) = 0;
    // Releases an instance and clears the handle.
    virtual void releaseInstance(QVAPI_INSTANCE& instance) = 0;
    // Hands the record to the instance and registers the scan callbacks: 0 or a code.
    virtual int registerCallbacks(QVAPI_INSTANCE instance, ScanRecord& record) = 0;
    virtual int unregisterCallbacks(QVAPI_INSTANCE instance) = 0;
    // Applies every instance option of the option store: 0 (or 96) or a code.
    virtual int applyOptions(QVAPI_INSTANCE instance) = 0;
    // Sets one option on this instance only (the option store keeps its value):
    // 0 done or nothing to set, else a code.
    virtual int setInstanceOption(QVAPI_INSTANCE instance, const std::wstring& key,
                                  const std::wstring& value) = 0;
    // Scans one file with the on-demand action (whitelist, engine, action): 31 skipped
    // as whitelisted, else 0.
    virtual int scanFile(QVAPI_INSTANCE instance, ScanRecord& record, const std::wstring& path) = 0;
    // Scans one file and reports what was found without acting on it: 31 skipped as
    // whitelisted, 995 aborted, the engine's code when the scan failed, else 0 with the
    // detection name (empty when nothing was found).
    virtual int detectFile(QVAPI_INSTANCE instance, ScanRecord& record, const std::wstring& path,
                           std::wstring& detection) = 0;
    // The engine's module-version text.
    virtual std::wstring moduleVersions() = 0;
    // Reports an error event to telemetry.
    virtual void reportError(const std::wstring& text) = 0;
};

// The service's engine: the scanner facade's current wrapper, held for the scan.
std::unique_ptr<OnDemandEngine> makeServiceOnDemandEngine();
