#pragma once
// The service's side of the scan engine's callbacks: the engine's log sink, the
// callbacks registered on every engine instance (pre-scan, archive opened, file
// status, error report, protection-cloud filter), the on-access verdict registered on
// the engine's on-access instances, and the two callbacks through which the engine
// hands the service those instances.
//
// Every callback runs on an engine thread (on access: one of the engine's scan
// workers), answers with the engine's codes and catches everything: nothing thrown
// ever reaches the engine. A bad call (wrong type, missing data or record) is ignored
// with the neutral answer.
#include <cstdint>
#include <functional>
#include <string>

#include "kitbase/core/trace.h"
#include "kitbase/platform/format.h"
#include "scanwarden/qvapi_interface.h"
#include "scanwarden/scan_record.h"

class QVAPI_API;
struct EngineCallbacks;

// The engine log sink: `context` is the wrapper's EngineLogContext (its trace, or the
// global trace when it names none). The message is written as it stands.
int32_t onEngineLog(int32_t level, const wchar_t* message, void* context);

// Instance callbacks (QVAPI_CALLBACK_DATA of their type; the user data is the record).
int32_t onPreScan(QVAPI_CALLBACK_DATA* data);
int32_t onArchiveOpen(QVAPI_CALLBACK_DATA* data);
int32_t onReportFileStatus(QVAPI_CALLBACK_DATA* data);
int32_t onReportError(QVAPI_CALLBACK_DATA* data);
int32_t onApcScan(QVAPI_CALLBACK_DATA* data);
// The on-access verdict: 0 allow, 1 deny.
int32_t onAccessFileStatus(QVAPI_CALLBACK_DATA* data);

// On-access instances: a record of their own on the wrapper's on-access log, the
// callbacks, the archive switch `archivescanoa` and the instance options.
int32_t onInstanceCreated(QVAPI_INSTANCE instance);
int32_t onInstanceDestroyed(QVAPI_INSTANCE instance);

// The service's callbacks as the engine wrapper hands them to the engine.
EngineCallbacks serviceEngineCallbacks();

// Sets the record as the instance's user data and registers the five instance
// callbacks: 7 without instance or record or when the user data cannot be set, else
// the result of the cloud callback's registration. The short form uses the engine of
// the current wrapper (QVAPIScanner::current(); 7 when there is none).
int32_t registerInstanceCallbacks(QVAPI_API& engine, QVAPI_INSTANCE instance, ScanRecord* record);
int32_t registerInstanceCallbacks(QVAPI_INSTANCE instance, ScanRecord* record);
// Removes the five instance callbacks: the cloud callback's code when that failed,
// else the last failing code, else 0.
int32_t unregisterInstanceCallbacks(QVAPI_API& engine, QVAPI_INSTANCE instance);
int32_t unregisterInstanceCallbacks(QVAPI_INSTANCE instance);

// The download zone of a file from its Zone.Identifier record: -2 no path, -1 no
// record, no "ZoneId=" line or no number after it.
int32_t getZoneId(const wchar_t* path);

// The name of an on-access action ("ALLOW", "QUARANTINE", "DELETE", "DENY", "RENAME";
// empty for any other value).
std::wstring onAccessActionName(int action);

// How the on-access action "quarantine" moves a file: 0 moved, else the failure. The
// service's own is the quarantine manager with the engine versions of the scanner
// facade, the source left in place; tests replace it (an empty function restores it).
using OnAccessQuarantine = std::function<unsigned int(const std::wstring& path, ScanRecord* record)>;
void setOnAccessQuarantine(OnAccessQuarantine move);

// Writes a detection alert's text to the Windows event log as a warning of the service.
void reportDetectionEvent(const std::wstring& text);

// One detection alert in three places: the given trace (when there is one), the global
// trace (at level ALERT and above) and the event log (the text cut at 1023
// characters). File and detection names are only ever arguments of the format.
template <class... A>
void raiseDetectionAlert(Trace* trace, kitbase::WFormat format, const A&... texts) {
    static_assert(sizeof...(A) == 3 || sizeof...(A) == 4, "an alert names three or four texts");
    if (trace != nullptr)
        trace->alert(format, texts...);
    if (__trace__.getTraceLevel() >= TRACE_ALERT)
        __trace__.alert(format, texts...);
    std::wstring text = kitbase::wformat(format, texts...);
    if (text.size() > 1023)
        text.resize(1023);
    reportDetectionEvent(text);
}
