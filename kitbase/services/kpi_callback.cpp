/*
 * Serves as the telemetry front end through one process-wide instance. Initialize stores the
 * switch and marks the properties as set. OnError and OnUpdate check the switch through accepts,
 * then build a one-property event whose name and key are upper-cased before it is queued. The
 * program version is read once and added to every event and user record under fieldsLock_; the
 * switch and the flag are atomics, so the event paths need no lock to read them.
 */
#include "kitbase/services/kpi_callback.h"

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"

const wchar_t* const KPI_PROJECT_TOKEN = L"dfb346547f68ade11186c2895e357283";

namespace {

// The running program's file version, read once.
const std::wstring& programVersion() {
    // C++ runs this lambda only once and makes that initialisation thread-safe; later calls return
    // the cached text.
    static const std::wstring version = [] {
        std::wstring text;
        getFileVersionInfo(getThisBinaryPath(nullptr), text);
        return text;
    }();
    return version;
}

}  // namespace

KPICallback::KPICallback() : MixPanel(KPI_PROJECT_TOKEN), Version(programVersion()) {}

KPICallback::~KPICallback() {
    // Sends the tracked events still waiting below the batch size of ten.
    commit(TRACK_PATH);
}

KPICallback& KPICallback::instance() {
    static KPICallback callback;
    return callback;
}

void KPICallback::Initialize(unsigned int telemetry) {
    {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        Version = programVersion();
    }
    telemetry_.store(telemetry);
    propertiesSet_.store(true);
}

std::wstring KPICallback::version() const {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return Version;
}

bool KPICallback::accepts(const wchar_t* operation) {
    if (!propertiesSet_.load())
        __trace__.debug(L"KPI properties not set for event %s. Use setProperties first", operation);
    // A missing Initialize only leaves a trace; the switch starts at 0, so no event is queued
    // until Initialize stores a non-zero value.
    if (telemetry_.load() == 0) {
        __trace__.debug(L"Telemetry disabled. No events will be sent.");
        return false;
    }
    return true;
}

unsigned int KPICallback::OnError(const std::wstring& text) {
    if (!accepts(L"KPICallback::OnError"))
        return 0;
    return trackSimpleEvent(L"ERROR", L"NAME", text, false);
}

unsigned int KPICallback::OnUpdate(const std::wstring& key, const std::wstring& value) {
    if (!accepts(L"KPICallback::OnUpdate"))
        return 0;
    return trackSimpleEvent(L"Update", key, value, false);
}

void KPICallback::addVersions(const std::map<std::wstring, std::wstring>& versions) {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    versions_ = versions;
}

void KPICallback::addEvent(MP_Event& event) {
    pushEvent(event, false);
}

void KPICallback::addProperties(MP_Event& event, const std::wstring& key, const std::wstring& value) {
    event.add(key, value);
}

void KPICallback::sendStatistics() {
    commit(TRACK_PATH);
}

void KPICallback::addBasicEventProperties(MP_Event& event) {
    MixPanel::addBasicEventProperties(event);
    event.add(L"Version", version());
}

// Version and the component map are copied under the lock and added afterwards, so the base
// addUser, which uses the network, runs without holding fieldsLock_.
unsigned int KPICallback::addUser(const std::wstring& first, const std::wstring& second) {
    MP_Event event;
    std::map<std::wstring, std::wstring> versions;
    {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        event.add(L"Version", Version);
        versions = versions_;
    }
    for (const auto& [key, value] : versions)
        addProperties(event, key, value);
    return MixPanel::addUser(event, first, second);
}

unsigned int KPICallback::trackSimpleEvent(MP_Event& event, const std::wstring& name, const std::wstring& key,
                                           const std::wstring& value, bool flush) {
    // OnUpdate(L"size", v) therefore queues event "UPDATE" with property "SIZE" = v; the value
    // keeps its case.
    return MixPanel::trackSimpleEvent(event, upper(name), upper(key), value, flush);
}

unsigned int KPICallback::trackSimpleEvent(const std::wstring& name, const std::wstring& key,
                                           const std::wstring& value, bool flush) {
    MP_Event event;
    return trackSimpleEvent(event, name, key, value, flush);
}

std::wstring KPICallback::className() {
    return L"KPI";
}
