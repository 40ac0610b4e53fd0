/*
 * Supplies the service's `OnDemandEngine`: each method forwards to the process-wide scanner
 * facade, to the engine wrapper taken at construction, or to the option store and telemetry
 * singletons. Because the wrapper is taken once, in the constructor, every call of one scan goes
 * to the same engine even if the facade later holds another.
 */
#include "scanwarden/on_demand_engine.h"

#include "kitbase/services/kpi_callback.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/engine_callbacks.h"
#include "scanwarden/options.h"

namespace {

// The scanner facade's engine, its wrapper held for the life of the scan.
class ServiceOnDemandEngine : public OnDemandEngine {
public:
    // `facade_` is declared before `engine_` and so initialized first, which means `scanner()` is
    // called on a bound reference.
    ServiceOnDemandEngine() : facade_(_AVScanner::instance()), engine_(facade_.scanner()) {}

    State state() override {
        // A missing wrapper counts as not loaded, and a loaded engine is Ready only once
        // `engineReady` is true.
        if (!engine_ || !engine_->isLoaded())
            return State::NotLoaded;
        return engine_->engineReady() ? State::Ready : State::NotInitialized;
    }
    int createInstance(QVAPI_INSTANCE& instance) override {
        // The handle is cleared first so a failure never leaves an old value; 1 is returned when
        // there is no wrapper or creation entry point.
        instance = nullptr;
        if (!engine_ || engine_->QVAPI_create_instance == nullptr)
            return 1;
        QVAPI_INSTANCE_INIT init{};
        return engine_->QVAPI_create_instance(&init, &instance);
    }
    void releaseInstance(QVAPI_INSTANCE& instance) override {
        if (engine_ && engine_->QVAPI_release_instance != nullptr && instance != nullptr)
            engine_->QVAPI_release_instance(&instance);
        // The handle is cleared even when nothing was released, so a second call does nothing.
        instance = nullptr;
    }
    int registerCallbacks(QVAPI_INSTANCE instance, ScanRecord& record) override {
        // Without a wrapper, registration reports 7 while unregistration reports 0.
        return engine_ ? registerInstanceCallbacks(*engine_, instance, &record) : 7;
    }
    int unregisterCallbacks(QVAPI_INSTANCE instance) override {
        return engine_ ? unregisterInstanceCallbacks(*engine_, instance) : 0;
    }
    int applyOptions(QVAPI_INSTANCE instance) override {
        // Passing false for both global and onAccess selects every instance option an on-demand
        // instance takes, time-outs included.
        return _Options::instance().applyEngineOptions(engine_.get(), false, instance, false);
    }
    int setInstanceOption(QVAPI_INSTANCE instance, const std::wstring& key,
                          const std::wstring& value) override {
        return _Options::instance().setEngineOption(engine_.get(), key, &value, instance);
    }
    int scanFile(QVAPI_INSTANCE instance, ScanRecord& record, const std::wstring& path) override {
        return facade_.scanFile(instance, &record, path);
    }
    int detectFile(QVAPI_INSTANCE instance, ScanRecord& record, const std::wstring& path,
                   std::wstring& detection) override {
        return facade_.detectFile(instance, &record, path, detection);
    }
    std::wstring moduleVersions() override { return facade_.versions().infoText(); }
    void reportError(const std::wstring& text) override { KPICallback::instance().OnError(text); }

private:
    _AVScanner& facade_;
    std::shared_ptr<QVAPIScanner> engine_;
};

}  // namespace

std::unique_ptr<OnDemandEngine> makeServiceOnDemandEngine() {
    return std::make_unique<ServiceOnDemandEngine>();
}
