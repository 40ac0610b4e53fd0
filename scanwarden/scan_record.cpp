/*
 * Sets up, clears and tears down the scan record the engine's callbacks fill. initScanRecord
 * leaves its counters, texts and zone to clearScanCounters, and resetScanRecord is the teardown
 * that also releases the record's trace.
 */
#include "scanwarden/scan_record.h"

#include "kitbase/core/trace.h"

namespace {

void clearTexts(ScanRecord& record) {
    record.fileName.clear();
    record.rootFile.clear();
    record.malwareName.clear();
    record.malwareType.clear();
    record.message.clear();
    record.appFlags.clear();
}

}  // namespace

void initScanRecord(ScanRecord& record) {
    record.ownsTrace = false;
    record.onAccess = false;
    record.abort = false;
    record.trace = nullptr;
    record.sharedTrace.reset();
    record.instance = nullptr;
    record.action = -1;
    // Counters, texts and zone come from clearScanCounters, so a field added there is initialised
    // here too.
    clearScanCounters(record);
}

void clearScanCounters(ScanRecord& record) {
    record.malwareCount = 0;
    record.infectedCount = 0;
    record.suspiciousCount = 0;
    record.filesSeen = 0;
    record.filesScanned = 0;
    record.folders = 0;
    record.errors = 0;
    record.status = 0;
    record.scanAnswer = 0;
    record.removable = 0;
    record.strict = 0;
    record.info = 0;
    record.warning = 0;
    // clear() keeps each string's storage for the next file; resetScanRecord frees it instead.
    clearTexts(record);
    record.zone = -1;
}

void resetScanRecord(ScanRecord& record) {
    record.action = -1;
    record.malwareCount = 0;
    record.infectedCount = 0;
    record.suspiciousCount = 0;
    record.onAccess = false;
    record.status = 0;
    record.scanAnswer = 0;
    record.removable = 0;
    record.strict = 0;
    record.info = 0;
    record.warning = 0;
    record.filesSeen = 0;
    record.errors = 0;
    // Only an owned trace is closed and deleted; a trace that is neither owned nor shared stays in
    // the pointer.
    if (record.ownsTrace && record.trace != nullptr) {
        record.trace->_closetrace(true);
        delete record.trace;
        record.trace = nullptr;
    }
    record.ownsTrace = false;
    // The raw pointer is cleared together with the shared reference, since dropping the reference
    // may free the log it points at.
    if (record.sharedTrace != nullptr) {
        record.trace = nullptr;
        record.sharedTrace.reset();
    }
    // Swapping with an empty string frees each text's buffer, which clear() would keep.
    std::wstring().swap(record.fileName);
    std::wstring().swap(record.rootFile);
    std::wstring().swap(record.malwareName);
    std::wstring().swap(record.malwareType);
    std::wstring().swap(record.message);
    std::wstring().swap(record.appFlags);
}

void dumpScanAnswer(const ScanRecord& record) {
    Trace& trace = record.trace != nullptr ? *record.trace : __trace__;
    trace.debug(
        L"\troot file:<%ls>\nfilename <%ls>\nscan_answer <%d>\nmalware_info->name <%ls> malware_info->type "
        L"<%ls> "
        L"malware_info->message <%ls> malware_info->app_flags <%ls> malware_info->removable <%d> "
        L"malware_info->strict <%d>\nwarning <%d> info <%d>",
        record.rootFile, record.fileName, record.scanAnswer, record.malwareName, record.malwareType,
        record.message, record.appFlags, record.removable, record.strict, record.warning, record.info);
}
