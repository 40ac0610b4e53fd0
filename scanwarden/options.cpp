/*
 * Implements the service's option store over `ConfigurationOptions`: a lazily created singleton,
 * `readCfg` with memory-only adjustments, and the paths that send option values to the scanning
 * engine. `applyEngineOptions` copies the options of one scope into `PendingOption` records under
 * `lock_`, then calls `QVAPI_set` or `QVAPI_global_set` for each record. `setEngineOption` sends
 * one option looked up by key. The overloads without an engine take the facade's current wrapper
 * and keep it alive for the call.
 */
#include "scanwarden/options.h"

#include <exception>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/qvapi_scanner.h"
#include "scanwarden/whitelist.h"

namespace {

// Store ids read by `readCfg` and `applyGlobalSettings`.
constexpr unsigned int kLogLevel = 11;
constexpr unsigned int kOAScanThreads = 15;
constexpr unsigned int kOAExceptedFiles = 20;
constexpr unsigned int kExceptedFiles = 33;
constexpr unsigned int kUpdateServer = 61;
constexpr unsigned int kHeartbeatServerURL = 67;
// The on-access thread count that `readCfg` sets on a server.
constexpr int kServerOAThreads = 8;
// Answers of this code count as success in `applyEngineOptions`.
constexpr int32_t kUnsupported = QVAPI_E_NOT_SUPPORTED;

// Instance options an on-access instance does not take from the store: the scan
// time-out and the two cloud time-outs (on access the engine's own on-access time-out
// rules), and the archive switch, which the instance gets from `archivescanoa`.
bool skippedOnAccess(int32_t engineOptionId) {
    return engineOptionId == QVAPI_OPTION_SCAN_TIMEOUT ||
           engineOptionId == QVAPI_OPTION_APC_CONNECTION_TIMEOUT ||
           engineOptionId == QVAPI_OPTION_APC_SCAN_TIMEOUT || engineOptionId == QVAPI_OPTION_ARCHIVE_SCAN;
}

// One option on its way to the engine, copied out of the store.
struct PendingOption {
    std::wstring key;
    int32_t engineOptionId;
    std::wstring text;
    int32_t dependsOn;
    // Marks an option whose dependency is off; such a record is kept only to be traced after the
    // lock is released.
    bool deactivated;
};

}  // namespace

_Options::_Options() : ConfigurationOptions() {}

_Options& _Options::instance() {
    // A function-local static, so the store is created on the first call, with initialization the
    // language makes thread-safe.
    static _Options options;
    return options;
}

bool _Options::setNumberInMemory(unsigned int id, int value) {
    return setNumberForRun(id, value);
}

bool _Options::setTextInMemory(unsigned int id, const std::wstring& value) {
    return setTextForRun(id, value);
}

int _Options::readCfg() {
    const int result = ConfigurationOptions::readCfg();
    // Runs after the base reading, so the file's values cannot overwrite these.
    if (isServer())
        setNumberInMemory(kOAScanThreads, kServerOAThreads);
    __trace__.setTraceLevel(static_cast<TraceLevel>(getOptionNumeric(kLogLevel)));
    if (getOptionString(kUpdateServer).empty())
        setTextInMemory(kUpdateServer, getString(1058));
    if (getOptionString(kHeartbeatServerURL).empty())
        setTextInMemory(kHeartbeatServerURL, getString(1060));
    return result;
}

int _Options::applyEngineOptions(QVAPIScanner* engine, bool global, QVAPI_INSTANCE instance, bool onAccess) {
    std::vector<PendingOption> pending;
    try {
        {
            // Only the copy is made under the store's lock; the engine is called after it
            // is released.
            AutoCriticalSection guard(lock_);
            for (Option& o : options_) {
                // Section entries, options with no engine id (-1) and options of the other scope
                // never reach the engine.
                if (o.isSection() || o.engineOptionId == -1 || o.isGlobal != global)
                    continue;
                PendingOption item{o.key, o.engineOptionId, std::wstring(), o.dependsOn, false};
                // An option with `dependsOn` above 0 is active only when the option of that id
                // holds text other than empty or "0", and a missing dependency counts as off. For
                // example, `dependsOn` 5 with option 5 at "0" yields a deactivated record.
                if (o.dependsOn > 0) {
                    auto dep = _findOption(options_, static_cast<unsigned int>(o.dependsOn));
                    const std::wstring depText = dep != options_.end() ? dep->text : std::wstring();
                    if (depText.empty() || depText == L"0") {
                        item.deactivated = true;
                        pending.push_back(item);
                        continue;
                    }
                }
                // This edits the stored text itself, under the lock, so the entry is appended once
                // and later passes leave the text alone. "a.exe" becomes "a.exe;csrss.exe", and
                // because this runs before the empty check, an empty list becomes ";csrss.exe".
                if (o.key == L"oaexceptedprocesses" && o.text.find(L"csrss.exe") == std::wstring::npos)
                    o.text += L";csrss.exe";
                // Nothing is sent for an empty text.
                if (o.text.empty())
                    continue;
                // On-access instances skip the options named in `skippedOnAccess`; engine-wide
                // passes never do.
                if (!global && onAccess && skippedOnAccess(o.engineOptionId))
                    continue;
                item.text = o.text;
                pending.push_back(item);
            }
        }

        // Readiness is checked once, after the lock is released. When the engine is not ready,
        // every active option answers -1, which then becomes the return value.
        const bool ready = engine != nullptr && engine->engineReady();
        int last = 0;
        for (const PendingOption& item : pending) {
            if (item.deactivated) {
                __trace__.debug(
                    L"Option '%ls' cannot be set because it depends on value %d which is set to "
                    L"'deactivated'",
                    item.key, item.dependsOn);
                continue;
            }
            int r;
            // Instance options also need a handle; a null instance gives -1 for each of them.
            if (!global)
                r = ready && instance != nullptr
                        ? engine->QVAPI_set(instance, static_cast<uint32_t>(item.engineOptionId),
                                            item.text.c_str())
                        : -1;
            else
                r = ready ? engine->QVAPI_global_set(static_cast<uint32_t>(item.engineOptionId),
                                                     item.text.c_str())
                          : -1;
            // Zero and unsupported answers are not errors. Any other answer overwrites `last` and
            // the loop goes on, so the last failure is returned: answers 0, 3, 19, 5 give 5.
            if (r == 0 || r == kUnsupported)
                continue;
            last = r;
            __trace__.error(
                L"Cannot set up %ls option '%ls'(code:%d) : error code %d: value to be set '%ls':Error "
                L"message:'%ls'",
                global ? L"global" : L"instance", item.key, item.engineOptionId, r, item.text,
                getQvapiErrorText(r));
        }
        return last;
    } catch (...) {
        __trace__.error(L"Unexpected error setting QVAPI options");
        return -1;
    }
}

int _Options::applyGlobalSettings(QVAPIScanner* engine) {
    _Whitelist& whitelist = _Whitelist::instance();
    // The whitelist is filled before the engine-wide options are sent, from this binary's path and
    // the two exception lists.
    whitelist.addList(getThisBinaryPath(nullptr));
    whitelist.addList(getOptionString(kExceptedFiles));
    whitelist.addList(getOptionString(kOAExceptedFiles));
    return applyEngineOptions(engine, true, nullptr, false);
}

int _Options::setEngineOption(QVAPIScanner* engine, const std::wstring& key, const std::wstring* value,
                              QVAPI_INSTANCE instance) {
    try {
        Option option;
        // A copy of the option is looked up by its key, so no store entry is referenced during the
        // engine call.
        if (!getOption(key, option)) {
            __trace__.error(L"Option %ls NOT found", key);
            return -1;
        }
        if (option.engineOptionId == -1) {
            __trace__.debug(L"Ignored option because this is not a QVAPI option:'%ls'", key);
            return 0;
        }
        // An instance option without a handle is not an error: 0 is returned and nothing is sent.
        // Because of the order of the checks, an unknown key gives -1 even when there is no
        // engine.
        if (!option.isGlobal && instance == nullptr)
            return 0;
        if (engine == nullptr || !engine->engineReady())
            return -1;
        // A given value goes to the engine while the store keeps its own text.
        const std::wstring text = value != nullptr ? *value : option.text;
        const uint32_t id = static_cast<uint32_t>(option.engineOptionId);
        if (option.isGlobal) {
            __trace__.debug(L"Setting QVAPI Global Option '%ls' to %ls.Result: %d", option.name, option.text,
                            0);
            const int r = engine->QVAPI_global_set(id, text.c_str());
            if (r != 0)
                __trace__.error(L"Error setting global QVAPI Option '%ls'. Code:%d", option.name, r);
            return r;
        }
        __trace__.debug(L"Setting QVAPI Option '%ls' to %ls. Result:%d", option.name, option.text, 0);
        const int r = engine->QVAPI_set(instance, id, text.c_str());
        if (r != 0) {
            __trace__.debug(L"instance: %p", static_cast<const void*>(instance));
            __trace__.error(L"Error setting QVAPI Option '%ls'. Code:%d", option.name, r);
        }
        return r;
    } catch (...) {
        __trace__.error(L"Unexpected error setting QVAPI option");
        return -1;
    }
}

int _Options::applyEngineOptions(bool global, QVAPI_INSTANCE instance, bool onAccess) {
    // The `shared_ptr` holds the wrapper alive until the call returns, even if the facade replaces
    // it meanwhile.
    std::shared_ptr<QVAPIScanner> engine = _AVScanner::instance().scanner();
    return applyEngineOptions(engine.get(), global, instance, onAccess);
}

int _Options::applyGlobalSettings() {
    std::shared_ptr<QVAPIScanner> engine = _AVScanner::instance().scanner();
    return applyGlobalSettings(engine.get());
}

int _Options::setEngineOption(const std::wstring& key, const std::wstring* value, QVAPI_INSTANCE instance) {
    std::shared_ptr<QVAPIScanner> engine = _AVScanner::instance().scanner();
    return setEngineOption(engine.get(), key, value, instance);
}
