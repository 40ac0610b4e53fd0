#pragma once
// The service's telemetry front end: the product's project token, the base
// properties of every event (identity, operating system, program version) and the two
// event kinds the service raises, errors and update results. Nothing is queued until
// Initialize has switched telemetry on; pending events go out at ten, on
// sendStatistics and when the object is destroyed.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "kitbase/export.h"
#include "kitbase/services/mix_panel.h"

// The product's analytics project token (32 lower-case hexadecimal digits).
extern KITBASE_API const wchar_t* const KPI_PROJECT_TOKEN;

class KITBASE_API KPICallback : public MixPanel {
public:
    KPICallback();
    ~KPICallback() override;

    // The process-wide instance, made on first use (thread-safe) and destroyed at exit.
    static KPICallback& instance();

    // The telemetry switch (0 off) from the service's configuration.
    void Initialize(unsigned int telemetry);

    // Event "ERROR" with "NAME" = text; 0 when telemetry is off.
    unsigned int OnError(const std::wstring& text);
    // Event "UPDATE" with the upper-cased key = value; 0 when telemetry is off.
    unsigned int OnUpdate(const std::wstring& key, const std::wstring& value);

    // Component versions for the user-profile record (replaces the earlier set).
    void addVersions(const std::map<std::wstring, std::wstring>& versions);
    void addEvent(MP_Event& event);
    // key = value; backslashes reach the wire escaped once, by the JSON writer.
    void addProperties(MP_Event& event, const std::wstring& key, const std::wstring& value);
    void sendStatistics();
    bool propertiesSet() const { return propertiesSet_.load(); }
    unsigned int telemetry() const { return telemetry_.load(); }
    std::wstring version() const;

    // The MixPanel base properties and "Version".
    void addBasicEventProperties(MP_Event& event) override;
    // Sends the user-profile record with "Version" and the component versions.
    virtual unsigned int addUser(const std::wstring& first, const std::wstring& second);
    // Base properties, upper-cased name and key; then pushEvent.
    virtual unsigned int trackSimpleEvent(MP_Event& event, const std::wstring& name, const std::wstring& key,
                                          const std::wstring& value, bool flush);
    virtual unsigned int trackSimpleEvent(const std::wstring& name, const std::wstring& key,
                                          const std::wstring& value, bool flush);
    virtual std::wstring className();

private:
    // Refusal records and the switch test shared by the two event kinds.
    bool accepts(const wchar_t* operation);

    mutable std::mutex fieldsLock_;  // Version and versions
    std::wstring Version;
    std::atomic<unsigned int> telemetry_{0};
    std::atomic<bool> propertiesSet_{false};
    std::map<std::wstring, std::wstring> versions_;
};
