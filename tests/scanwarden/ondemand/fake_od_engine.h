#pragma once
// An engine for on-demand scan tests: records what a scan asks of it, reports a
// detection for files whose name holds "evil", and can hold a scan inside a file
// until the scan is told to stop.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/registry.h"
#include "kitbase/platform/registry_store.h"
#include "scanwarden/directory_scanner.h"

struct FakeEngineLog {
    std::mutex lock;
    std::vector<std::wstring> scanned;     // scanFile
    std::vector<std::wstring> detectOnly;  // scanFileDetectOnly
    std::vector<std::pair<std::wstring, std::wstring>> instanceOptions;
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> factoryCalls{0};
    // Scans wait inside a file while this is set, until the record's abort flag is.
    std::atomic<bool> hold{false};
    std::atomic<int> holding{0};
    OnDemandEngine::State state = OnDemandEngine::State::Ready;
    int applyResult = 0;

    std::set<std::wstring> scannedSet() {
        std::lock_guard<std::mutex> guard(lock);
        return {scanned.begin(), scanned.end()};
    }
    size_t scannedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return scanned.size();
    }
};

class FakeOnDemandEngine : public OnDemandEngine {
public:
    explicit FakeOnDemandEngine(std::shared_ptr<FakeEngineLog> log) : log_(std::move(log)) {}
    State state() override { return log_->state; }
    int createInstance(QVAPI_INSTANCE& instance) override {
        ++log_->created;
        instance = reinterpret_cast<QVAPI_INSTANCE>(&token_);
        return 0;
    }
    void releaseInstance(QVAPI_INSTANCE& instance) override {
        ++log_->released;
        instance = nullptr;
    }
    int registerCallbacks(QVAPI_INSTANCE, ScanRecord&) override { return 0; }
    int unregisterCallbacks(QVAPI_INSTANCE) override { return 0; }
    int applyOptions(QVAPI_INSTANCE) override { return log_->applyResult; }
    int setInstanceOption(QVAPI_INSTANCE, const std::wstring& key, const std::wstring& value) override {
        std::lock_guard<std::mutex> guard(log_->lock);
        log_->instanceOptions.emplace_back(key, value);
        return 0;
    }
    int scanFile(QVAPI_INSTANCE, ScanRecord& record, const std::wstring& path) override {
        {
            std::lock_guard<std::mutex> guard(log_->lock);
            log_->scanned.push_back(path);
        }
        ++record.filesSeen;
        ++record.filesScanned;
        waitWhileHeld(record);
        return 0;
    }
    int detectFile(QVAPI_INSTANCE, ScanRecord& record, const std::wstring& path,
                   std::wstring& detection) override {
        {
            std::lock_guard<std::mutex> guard(log_->lock);
            log_->detectOnly.push_back(path);
        }
        waitWhileHeld(record);
        detection.clear();
        if (record.abort)
            return 0;  // an engine that reports an aborted scan as done
        if (path.find(L"evil") != std::wstring::npos)
            detection = L"Eicar-Test-Signature";
        return 0;
    }
    std::wstring moduleVersions() override { return L"engine:1.2.3\n"; }
    void reportError(const std::wstring&) override {}

private:
    void waitWhileHeld(ScanRecord& record) {
        if (!log_->hold)
            return;
        ++log_->holding;
        while (log_->hold && !record.abort)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --log_->holding;
    }

    std::shared_ptr<FakeEngineLog> log_;
    int token_ = 0;
};

// Hooks for tests: the fake engine, a fixed clock, no pause, roots and log folder as given.
inline DirectoryScanHooks fakeHooks(std::shared_ptr<FakeEngineLog> log, _Options* options,
                                    const std::wstring& logFolder) {
    DirectoryScanHooks hooks = DirectoryScanHooks::service();
    hooks.engine = [log] {
        ++log->factoryCalls;
        return std::make_unique<FakeOnDemandEngine>(log);
    };
    hooks.updateInProgress = [] { return false; };
    hooks.now = [] { return 1700000000LL; };
    hooks.notify = [](const std::wstring&) {};
    hooks.pauseAfterFile = [] {};
    hooks.logFolder = [logFolder] { return logFolder; };
    hooks.options = options;
    return hooks;
}

// The service's registry key, as the installation makes it.
inline void makeServiceKey() {
    kitbase::RegistryKey key;
    kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, key);
}
