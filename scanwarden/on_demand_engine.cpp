#include "scanwarden/on_demand_engine.h"

namespace {

// Stands in for the engine while the scanner facade is not available: no scan can run.
class NoEngine : public OnDemandEngine {
public:
    State state() override { return State::NotLoaded; }
    int createInstance(QVAPI_INSTANCE& instance) override {
        instance = nullptr;
        return 1;
    }
    void releaseInstance(QVAPI_INSTANCE& instance) override { instance = nullptr; }
    int registerCallbacks(QVAPI_INSTANCE, ScanRecord&) override { return 7; }
    int unregisterCallbacks(QVAPI_INSTANCE) override { return 0; }
    int applyOptions(QVAPI_INSTANCE) override { return -1; }
    int setInstanceOption(QVAPI_INSTANCE, const std::wstring&, const std::wstring&) override { return -1; }
    int scanFile(QVAPI_INSTANCE, ScanRecord&, const std::wstring&) override { return 0; }
    int scanFileDetectOnly(QVAPI_INSTANCE, ScanRecord&, const std::wstring&) override { return 4002; }
    std::wstring moduleVersions() override { return {}; }
    void reportError(const std::wstring&) override {}
};

}  // namespace

std::unique_ptr<OnDemandEngine> makeServiceOnDemandEngine() {
    return std::make_unique<NoEngine>();
}
