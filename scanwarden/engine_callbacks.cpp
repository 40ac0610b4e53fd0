/*
 * Connects the scanning engine to the service through C callbacks. Engine log lines are routed to
 * a Trace. Each instance gets a ScanRecord as user data, which the prescan, archive, file-status,
 * error and APC callbacks read and fill while a file is scanned. For on-access instances,
 * onInstanceCreated makes that record and onInstanceDestroyed frees it. onAccessFileStatus then
 * turns the filled record into an allow or deny verdict and applies the configured action.
 * Quarantine moves on access go through an optional replaceable function held under a mutex, and
 * fall back to the service quarantine when none is set.
 */
#include "scanwarden/engine_callbacks.h"

#include <memory>
#include <mutex>
#include <new>

#include "kitbase/core/strings.h"
#include "kitbase/platform/zone_identifier.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/av_service.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/qvapi_scanner.h"
#include "scanwarden/whitelist.h"

namespace {

constexpr int32_t kContinue = QVAPI_CALLBACK_CONTINUE;
constexpr int32_t kSkip = QVAPI_CALLBACK_SKIP;
constexpr int32_t kNoMemory = QVAPI_E_NO_MEMORY;
// Longest joined flag text, in characters; flagTexts truncates anything longer.
constexpr size_t kMaxFlagText = 1023;

// The log of a record: its own trace, else the global one.
Trace& logOf(const ScanRecord& record) {
    return record.trace != nullptr ? *record.trace : __trace__;
}

// A text from the engine; null reads as empty.
const wchar_t* textOf(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

// The user data is the ScanRecord that registerInstanceCallbacks attached to the instance; a null
// data pointer yields no record.
ScanRecord* recordOf(const QVAPI_CALLBACK_DATA* data) {
    return data != nullptr ? static_cast<ScanRecord*>(data->user_data) : nullptr;
}

// g_quarantine is set by setOnAccessQuarantine, and null means the service quarantine is used;
// g_quarantineLock guards only the pointer swap.
std::mutex g_quarantineLock;
std::shared_ptr<const OnAccessQuarantine> g_quarantine;

unsigned int serviceQuarantine(const std::wstring& path, ScanRecord* record) {
    return _Quarantine::instance().moveToQuarantine(path, record, _AVScanner::instance().engineInfos(),
                                                    false);
}

unsigned int quarantineOnAccess(const std::wstring& path, ScanRecord* record) {
    std::shared_ptr<const OnAccessQuarantine> move;
    {
        std::lock_guard<std::mutex> guard(g_quarantineLock);
        // A reference is copied under the lock and the move is called outside it, so a concurrent
        // replacement cannot free the function while it runs or block on a slow move.
        move = g_quarantine;
    }
    return move != nullptr ? (*move)(path, record) : serviceQuarantine(path, record);
}

struct FlagText {
    int32_t bit;
    const wchar_t* text;
};

// Each entry is one bit of a warning code; every set bit adds its text, in table order, with no
// separator.
constexpr FlagText kWarningFlags[] = {
    {1, L"Warn: File potentially damaged by a virus"},
    {2, L"Warn: OLE-File is potentially damaged"},
    {4, L"Warn: File is suspicious"},
    {8, L"Warn: An abort was triggered by the progress callback"},
    {16, L"Warn: Malformed header"},
    {32, L"Warn: Arch bomb"},
    {64, L"Warn: Ratio exceeded"},
    {128, L"Warn: Extraction size exceeded"},
};

// The text order follows this table, not the bit value (128 comes right after 4).
constexpr FlagText kInfoFlags[] = {
    {1, L"Info: OLE2 file"},
    {2, L"Info: Word template"},
    {4, L"Info: File contains macros"},
    {128, L"Info: File contains macros with autostart enabled"},
    {8, L"Info: All macros were deleted"},
    {16, L"Info: Encrypted marker"},
    {32, L"Info: HTML file contains active content"},
    {64, L"Info: File is a mailbox"},
};

template <size_t N>
std::wstring flagTexts(const FlagText (&table)[N], int32_t bits) {
    std::wstring text;
    for (const FlagText& flag : table) {
        if ((bits & flag.bit) != 0)
            text += flag.text;
    }
    if (text.size() > kMaxFlagText)
        text.resize(kMaxFlagText);
    return text;
}

// Reads the decimal number at `text` (an optional sign, then digits); false when there
// is none or it does not fit.
bool parseNumber(const std::string& text, size_t at, int32_t& out) {
    // Example: "ZoneId=3" read at 7 gives 3, "-12x" gives -12 and stops at 'x', and "+" alone
    // fails since no digit follows.
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        value = value * 10 + (text[at] - '0');
        // The check runs on the magnitude before the sign is applied, so the accepted range is
        // -2147483647 to 2147483647 and longer digit strings fail early.
        if (value > INT32_MAX)
            return false;
    }
    if (digits == 0)
        return false;
    out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine log
// ---------------------------------------------------------------------------

int32_t onEngineLog(int32_t level, const wchar_t* message, void* context) {
    // A null message is ignored; the engine always gets 0 back.
    if (message == nullptr)
        return 0;
    try {
        // The context's trace pointer is loaded atomically on every call, so it can be switched
        // while the engine logs; a null context or pointer falls back to the global trace.
        Trace* named = nullptr;
        if (context != nullptr)
            named = static_cast<EngineLogContext*>(context)->trace.load();
        Trace& trace = named != nullptr ? *named : __trace__;
        switch (level) {
            case QVAPI_LOG_DEBUG:
                trace.debug(L"%ls", message);
                break;
            case QVAPI_LOG_INFO:
                trace.info(L"%ls", message);
                break;
            case QVAPI_LOG_WARNING:
                trace.warning(L"%ls", message);
                break;
            case QVAPI_LOG_ALERT:
                trace.alert(L"%ls", message);
                break;
            case QVAPI_LOG_ERROR:
                trace.error(L"%ls", message);
                break;
            // Levels outside the five known ones are dropped.
            default:
                break;
        }
    } catch (...) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

int32_t registerInstanceCallbacks(QVAPI_API& engine, QVAPI_INSTANCE instance, ScanRecord* record) {
    // Either null fails with kNoMemory before the engine is touched.
    if (instance == nullptr || record == nullptr)
        return kNoMemory;
    try {
        record->instance = instance;
        // Without the user data no callback can find its record, so registration stops here.
        if (engine.QVAPI_set_user_data(instance, record) != 0) {
            __trace__.error(L"Cannot set user data");
            return kNoMemory;
        }
        // Failures of the first four registrations are only logged; the return value is the APC
        // registration's code alone.
        if (engine.QVAPI_register_callback(instance, QVAPI_CALLBACK_PRESCAN, &onPreScan) != 0)
            __trace__.error(L"Cannot register PRESCAN Callback");
        if (engine.QVAPI_register_callback(instance, QVAPI_CALLBACK_ARCHIVE_OPEN, &onArchiveOpen) != 0)
            __trace__.error(L"Cannot register Archive Open Callback");
        if (engine.QVAPI_register_callback(instance, QVAPI_CALLBACK_REPORT_FILE_STATUS,
                                           &onReportFileStatus) != 0)
            __trace__.error(L"Cannot register report file status Callback");
        if (engine.QVAPI_register_callback(instance, QVAPI_CALLBACK_REPORT_ERROR, &onReportError) != 0)
            __trace__.error(L"Cannot register Error Callback");
        const int32_t r = engine.QVAPI_register_callback(instance, QVAPI_CALLBACK_APC_SCAN, &onApcScan);
        if (r != 0)
            __trace__.error(L"Cannot register APC Callback");
        return r;
    } catch (...) {
        __trace__.error(L"Cannot set user data");
        return kNoMemory;
    }
}

// The same registration on the current engine; with no engine it fails with kNoMemory.
int32_t registerInstanceCallbacks(QVAPI_INSTANCE instance, ScanRecord* record) {
    QVAPIScanner* engine = QVAPIScanner::current();
    if (engine == nullptr)
        return kNoMemory;
    return registerInstanceCallbacks(*engine, instance, record);
}

int32_t unregisterInstanceCallbacks(QVAPI_API& engine, QVAPI_INSTANCE instance) {
    try {
        __trace__.debug(L"Unregister callbacks:%p", instance);
        // `last` keeps the latest failure of the first four steps, and an APC failure is returned
        // directly. Example: PRESCAN fails with 5 and the rest succeed, so 5 is returned.
        int32_t last = 0;
        int32_t r = engine.QVAPI_unregister_callback(instance, QVAPI_CALLBACK_PRESCAN, &onPreScan);
        if (r != 0) {
            __trace__.debug(L"\tFailed with error code: '%d'", r);
            last = r;
        }
        r = engine.QVAPI_unregister_callback(instance, QVAPI_CALLBACK_ARCHIVE_OPEN, &onArchiveOpen);
        if (r != 0) {
            __trace__.debug(
                L"\tQVAPI_unregister_callback QVAPI_CALLBACK_ARCHIVE_OPEN Failed with error code: '%d'", r);
            last = r;
        }
        r = engine.QVAPI_unregister_callback(instance, QVAPI_CALLBACK_REPORT_FILE_STATUS,
                                             &onReportFileStatus);
        if (r != 0) {
            __trace__.debug(
                L"\tQVAPI_unregister_callback QVAPI_CALLBACK_REPORT_FILE_STATUS Failed with error code: '%d'",
                r);
            last = r;
        }
        r = engine.QVAPI_unregister_callback(instance, QVAPI_CALLBACK_REPORT_ERROR, &onReportError);
        if (r != 0) {
            __trace__.debug(
                L"\tQVAPI_unregister_callback QVAPI_CALLBACK_REPORT_ERROR Failed with error code: '%d'", r);
            last = r;
        }
        r = engine.QVAPI_unregister_callback(instance, QVAPI_CALLBACK_APC_SCAN, &onApcScan);
        if (r != 0) {
            __trace__.debug(
                L"\tQVAPI_unregister_callback QVAPI_CALLBACK_APC_SCAN Failed with error code: '%d'", r);
            return r;
        }
        return last;
    } catch (...) {
        return QVAPI_E_INTERNAL;
    }
}

int32_t unregisterInstanceCallbacks(QVAPI_INSTANCE instance) {
    QVAPIScanner* engine = QVAPIScanner::current();
    if (engine == nullptr)
        return QVAPI_E_NOT_INITIALIZED;
    return unregisterInstanceCallbacks(*engine, instance);
}

// The three engine-wide callbacks the service hands to the engine: log routing and the on-access
// instance lifecycle.
EngineCallbacks serviceEngineCallbacks() {
    return EngineCallbacks{&onEngineLog, &onInstanceCreated, &onInstanceDestroyed};
}

// ---------------------------------------------------------------------------
// On-access instances
// ---------------------------------------------------------------------------

int32_t onInstanceCreated(QVAPI_INSTANCE instance) {
    int32_t result = 0;
    try {
        // The unique_ptr owns the record until the engine holds it, so every early return or
        // exception below frees it.
        std::unique_ptr<ScanRecord> record(new (std::nothrow) ScanRecord);
        if (record == nullptr) {
            __trace__.error(L"Not enough memory to create an instance. Too many ?");
            return kNoMemory;
        }
        initScanRecord(*record);
        // onAccess changes how the shared callbacks behave: whitelist check, archive level limit,
        // APC zone checks and the deferred verdict.
        record->onAccess = true;
        QVAPIScanner* engine = QVAPIScanner::current();
        if (engine == nullptr) {
            __trace__.error(L"Cannot set Callbacks");
            return kNoMemory;
        }
        // sharedTrace keeps the engine's on-access log alive for as long as the record exists;
        // `trace` is the raw pointer the callbacks use.
        record->sharedTrace = engine->onAccessLog();
        record->trace = record->sharedTrace.get();

        ScanRecord* attached = record.get();
        // A failed registration is only logged, and instance setup goes on.
        if (registerInstanceCallbacks(*engine, instance, attached) != 0)
            __trace__.error(L"Cannot set Callbacks");
        // The record belongs to the instance once the engine holds it as user data.
        void* userData = nullptr;
        // Ownership moves only when the engine reports exactly this record as user data; otherwise
        // the record is freed on return.
        if (engine->QVAPI_get_user_data(instance, &userData) == 0 && userData == attached)
            record.release();

        // The verdict callback is registered only here, so only on-access instances get it.
        if (engine->QVAPI_register_callback(instance, QVAPI_CALLBACK_OA_FILE_STATUS, &onAccessFileStatus) !=
            0)
            __trace__.error(L"Cannot set OA Callback");

        _Options& options = engine->options();
        const std::wstring archive = options.getOptionString(L"archivescanoa");
        // The instance's result is this call's code; the later options step does not change it.
        result = engine->QVAPI_set(instance, QVAPI_OPTION_ARCHIVE_SCAN, archive.c_str());
        if (result != 0)
            __trace__.error(L"Cannot set archive scan to 0 for OA");
        // The instance options leave the archive switch alone on access: it stays
        // `archivescanoa`.
        options.applyEngineOptions(engine, false, instance, true);

        __trace__.debug(L"Instance created: %p", instance);
        return result;
    } catch (...) {
        __trace__.debug(L"Unexpected error initializing OnAccess Scanning");
        return result;
    }
}

// The record is looked up before the callbacks are removed; if the lookup fails it is not freed.
int32_t onInstanceDestroyed(QVAPI_INSTANCE instance) {
    int32_t result = 0;
    try {
        QVAPIScanner* engine = QVAPIScanner::current();
        if (engine == nullptr)
            return QVAPI_E_NOT_INITIALIZED;
        void* userData = nullptr;
        if (engine->QVAPI_get_user_data(instance, &userData) != 0) {
            __trace__.error(L"Cannot get user data");
            userData = nullptr;
        }
        if (unregisterInstanceCallbacks(*engine, instance) != 0)
            __trace__.error(L"Cannot reset callbacks");
        __trace__.debug(L"\tOA_FILE_STATUS callback unregister");
        result =
            engine->QVAPI_unregister_callback(instance, QVAPI_CALLBACK_OA_FILE_STATUS, &onAccessFileStatus);
        if (result != 0)
            __trace__.debug(L"\tFailed with error code: '%d'", result);
        if (userData != nullptr) {
            // The user data is cleared before the record is deleted, so the instance no longer
            // points at it.
            engine->QVAPI_set_user_data(instance, nullptr);
            auto* record = static_cast<ScanRecord*>(userData);
            resetScanRecord(*record);
            delete record;
        }
        __trace__.debug(L"OA Instance destroyed: %p", instance);
        return result;
    } catch (...) {
        __trace__.debug(L"Unexpected error uninitializing On Access scanning");
        return result;
    }
}

// ---------------------------------------------------------------------------
// Instance callbacks
// ---------------------------------------------------------------------------

int32_t onPreScan(QVAPI_CALLBACK_DATA* data) {
    try {
        ScanRecord* record = recordOf(data);
        // Bad or foreign data never stops the scan: it continues.
        if (record == nullptr || data->type != QVAPI_CALLBACK_PRESCAN || data->type_data == nullptr)
            return kContinue;
        const auto* prescan = static_cast<const QVAPI_PRESCAN_DATA*>(data->type_data);
        if (prescan->path == nullptr)
            return kContinue;
        // Level 0 is the file itself: rootFile and fileName start from it, and on access only this
        // level is checked against the whitelist.
        if (prescan->archive_level == 0) {
            record->rootFile = prescan->path;
            record->fileName = prescan->path;
            if (record->onAccess && _Whitelist::instance().isWhitelisted(record->rootFile, record->trace)) {
                logOf(*record).warning(L"(OA) File %ls not scanned because it is whitelisted", prescan->path);
                return kSkip;
            }
        }
        // The abort flag is checked at every level, so a stop skips the remaining files and
        // archive members.
        if (record->abort) {
            if (__trace__.getTraceLevel() >= TRACE_WARNING)
                __trace__.warning(L"Abort scan signal received while scanning.Scanning will be stopped.");
            return kSkip;
        }
        return kContinue;
    } catch (...) {
        return kContinue;
    }
}

int32_t onArchiveOpen(QVAPI_CALLBACK_DATA* data) {
    try {
        ScanRecord* record = recordOf(data);
        // A missing record or missing data is logged as an error; a wrong callback type just
        // continues.
        if (record == nullptr || data->type_data == nullptr) {
            __trace__.error(L"Cannot get container info");
            return kContinue;
        }
        if (data->type != QVAPI_CALLBACK_ARCHIVE_OPEN)
            return kContinue;
        const auto* archive = static_cast<const QVAPI_ARCHIVE_OPEN_DATA*>(data->type_data);
        const wchar_t* path = textOf(archive->path);
        Trace& log = logOf(*record);
        if (record->onAccess) {
            log.debug(L"Archive open called while scanning OnAccess.  File '%ls'", path);
            // On access only first-level archives are opened; a level 2 archive is skipped.
            if (archive->archive_level > 1) {
                log.warning(L"Only level 1 is allowed in OnAccess Scanning");
                return kSkip;
            }
        }
        log.debug(L"%ls", path);
        if (record->abort) {
            log.warning(L"Abort scan signal received while scanning an archive.");
            return kSkip;
        }
        log.debug(L"Archive open flags '%d'; type '%d'; level '%d'", archive->flags, archive->archive_type,
                  archive->archive_level);
        if (record->malwareCount != 0)
            log.debug(L"Malware was already found in the main body of the container '%ls'.",
                      record->rootFile);
        return kContinue;
    } catch (...) {
        return kContinue;
    }
}

// Called for each file and each archive member. Malware and suspicious answers copy the engine's
// status into the record; a completed scan counts the file.
int32_t onReportFileStatus(QVAPI_CALLBACK_DATA* data) {
    try {
        if (data == nullptr || data->type != QVAPI_CALLBACK_REPORT_FILE_STATUS) {
            __trace__.debug(L"Wrong callback type received: expected:%d", QVAPI_CALLBACK_REPORT_FILE_STATUS);
            return kContinue;
        }
        if (data->type_data == nullptr) {
            __trace__.debug(L"Invalid FS_data in callback.");
            return kContinue;
        }
        ScanRecord* record = recordOf(data);
        if (record == nullptr) {
            __trace__.debug(L"Invalid User_data in callback.");
            return kContinue;
        }
        const auto* status = static_cast<const QVAPI_FILE_STATUS_DATA*>(data->type_data);
        const wchar_t* fileName = textOf(status->filename);
        const int32_t answer = status->scan_answer;
        const uint32_t level = status->archive_level;
        Trace& log = logOf(*record);
        log.explain(L"FS: %ls - scan answer: %d", fileName, answer);

        // Fields the engine leaves null keep their earlier values, so a later report without a
        // name still shows the previous detection's name.
        if (answer == QVAPI_SCAN_ANSWER_MALWARE || answer == QVAPI_SCAN_ANSWER_SUSPICIOUS) {
            ++record->malwareCount;
            log.debug(L"\tMalware found: in file '%ls'. Status %d, level:%d", fileName, answer, level);
            record->status = status->status;
            record->info = static_cast<int16_t>(status->info);
            record->scanAnswer = answer;
            record->warning = static_cast<int16_t>(status->warning);
            if (status->filename != nullptr)
                record->fileName = status->filename;
            if (status->app_flags != nullptr)
                record->appFlags = status->app_flags;
            if (status->malware_name != nullptr)
                record->malwareName = status->malware_name;
            if (status->malware_type != nullptr)
                record->malwareType = status->malware_type;
            if (status->message != nullptr)
                record->message = status->message;
            record->removable = status->removable;
            record->strict = static_cast<int16_t>(status->strict);
            // On access the verdict callback decides and reports.
            if (record->onAccess)
                return kContinue;

            dumpScanAnswer(*record);
            log.debug(L"scan answer '%d'", answer);
            // Member detections (level above 0) report root and member paths; a level-0 detection
            // reports only the root.
            if (answer == QVAPI_SCAN_ANSWER_MALWARE) {
                ++record->infectedCount;
                if (level != 0)
                    raiseDetectionAlert(
                        record->trace,
                        L"Detection:'%ls' -> '%ls' : detection name '%ls'; detected type '%ls'",
                        record->rootFile, record->fileName, record->malwareName, record->malwareType);
                else
                    raiseDetectionAlert(record->trace,
                                        L"Detection:'%ls' : detection name '%ls'; detected type '%ls'",
                                        record->rootFile, record->malwareName, record->malwareType);
                _Statistics::getInstance().inc(INFECTED);
            } else {
                ++record->suspiciousCount;
                if (level != 0)
                    raiseDetectionAlert(
                        record->trace,
                        L"File is suspicious:'%ls' -> '%ls': detection name '%ls'; detected type '%ls'",
                        record->rootFile, record->fileName, record->malwareName, record->malwareType);
                else
                    raiseDetectionAlert(
                        record->trace,
                        L"File is suspicious:'%ls' : detection name '%ls'; detected type '%ls'",
                        record->rootFile, record->malwareName, record->malwareType);
                _Statistics::getInstance().inc(SUSPICIOUS);
            }
        } else if (answer == QVAPI_SCAN_ANSWER_DONE) {
            _Statistics::getInstance().inc(FILES_SCANNED);
            ++record->filesScanned;
            if (level == 0)
                log.debug(L"FileInfoCallback: Scan finish: File '%ls'. Status %d, level:%d", fileName, answer,
                          0);
            else
                log.debug(L"FileInfoCallback: Scan finish: File %ls->%ls'. Status %d, level:%d",
                          record->rootFile, fileName, answer, level);
        }
        return kContinue;
    } catch (...) {
        // The error log is in its own try, so not even a failing log can throw into the engine.
        try {
            __trace__.error(L"Unexpected Error scanning on demand.");
        } catch (...) {
        }
        return kContinue;
    }
}

int32_t onReportError(QVAPI_CALLBACK_DATA* data) {
    try {
        ScanRecord* record = recordOf(data);
        if (record == nullptr || data->type != QVAPI_CALLBACK_REPORT_ERROR || data->type_data == nullptr)
            return kContinue;
        const auto* report = static_cast<const QVAPI_ERROR_DATA*>(data->type_data);
        if (report->filename == nullptr)
            return kContinue;
        Trace& log = logOf(*record);
        // Errors are described by getQvapiErrorText; warning and info codes are read as bit sets,
        // so warning code 6 prints the OLE and suspicious texts.
        switch (report->kind) {
            case QVAPI_REPORT_ERROR:
                log.error(L"Scanning error: file '%ls'. Code:%d -  %ls", report->filename, report->code,
                          getQvapiErrorText(report->code));
                break;
            case QVAPI_REPORT_WARNING:
                log.warning(L"File '%ls' -> %ls. Code:%d - %ls", record->rootFile, report->filename,
                            report->code, flagTexts(kWarningFlags, report->code));
                break;
            case QVAPI_REPORT_INFO:
                log.info(L"File '%ls' -> %ls. Code:%d - %ls", record->rootFile, report->filename,
                         report->code, flagTexts(kInfoFlags, report->code));
                break;
            default:
                break;
        }
        return kContinue;
    } catch (...) {
        return kContinue;
    }
}

// Returns -2 for a null or empty path, -1 when there is no zone record or no usable ZoneId line,
// else the parsed zone value.
int32_t getZoneId(const wchar_t* path) {
    if (path == nullptr || *path == L'\0')
        return -2;
    const std::optional<std::string> record = kitbase::readZoneIdentifier(WS2S(path));
    if (!record)
        return -1;
    static constexpr char kKey[] = "ZoneId=";
    size_t start = 0;
    // The record is read line by line; `end` is the next newline, or the end of the text for a
    // last line without one.
    while (start < record->size()) {
        size_t end = record->find('\n', start);
        if (end == std::string::npos)
            end = record->size();
        std::string line = record->substr(start, end - start);
        // Only the line end goes: a last line without one keeps its last digit.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        // The key may sit anywhere in a line, and the first line that has it decides: if its
        // number does not parse, the result is -1 and no later line is tried.
        const size_t key = line.find(kKey);
        if (key != std::string::npos) {
            int32_t zone = -1;
            // sizeof kKey counts the terminating zero, so reading starts right after "ZoneId=".
            // Example: "ZoneId=3\r\n" gives 3.
            return parseNumber(line, key + sizeof kKey - 1, zone) ? zone : -1;
        }
        // After the last line `start` goes past the size and the loop ends.
        start = end + 1;
    }
    return -1;
}

int32_t onApcScan(QVAPI_CALLBACK_DATA* data) {
    try {
        ScanRecord* record = recordOf(data);
        // Only on-access records are checked; on demand, every APC stage continues.
        if (record == nullptr || data->type != QVAPI_CALLBACK_APC_SCAN || data->type_data == nullptr ||
            !record->onAccess)
            return kContinue;
        const auto* apc = static_cast<const QVAPI_APC_SCAN_DATA*>(data->type_data);
        const wchar_t* path = textOf(apc->path);
        switch (apc->stage) {
            case QVAPI_APC_STAGE_PRE_HASH:
                // The zone is kept in the record because the PRE_UPLOAD stage of the same file
                // reads it later.
                record->zone = getZoneId(apc->path);
                // Only zones 3 and 4 go on to hashing; -2, -1, 0 to 2 and any other value stop the
                // APC scan here.
                if (record->zone == 3 || record->zone == 4)
                    return kContinue;
                logOf(*record).debug(
                    L"PreHash:The file '%ls' has a ZI outside the danger area: APC scan stopped", path);
                return QVAPI_APC_STOP;
            case QVAPI_APC_STAGE_PRE_UPLOAD:
                // At upload only zones 0 to 2 stop; any other stored value continues.
                if (record->zone >= 0 && record->zone <= 2) {
                    logOf(*record).debug(
                        L"PreUpload:The file '%ls' has a ZI outside the danger area: APC scan stopped", path);
                    return QVAPI_APC_STOP;
                }
                return kContinue;
            case QVAPI_APC_STAGE_START:
            case QVAPI_APC_STAGE_DONE:
                return kContinue;
            default:
                logOf(*record).debug(L"Unknown stage\n");
                return kContinue;
        }
    } catch (...) {
        return kContinue;
    }
}

// ---------------------------------------------------------------------------
// On-access verdict
// ---------------------------------------------------------------------------

std::wstring onAccessActionName(int action) {
    switch (action) {
        case 0:
            return L"ALLOW";
        case 1:
            return L"QUARANTINE";
        case 2:
            return L"DELETE";
        case 3:
            return L"DENY";
        case 4:
            return L"RENAME";
        default:
            return std::wstring();
    }
}

void setOnAccessQuarantine(OnAccessQuarantine move) {
    // An empty function is stored as null, which brings back the service quarantine; the shared
    // copy is built before the lock is taken.
    auto held = move ? std::make_shared<const OnAccessQuarantine>(std::move(move)) : nullptr;
    std::lock_guard<std::mutex> guard(g_quarantineLock);
    g_quarantine = std::move(held);
}

void reportDetectionEvent(const std::wstring& text) {
    CAVService::instance().AlertEventLogEntry(text.c_str());
}

int32_t onAccessFileStatus(QVAPI_CALLBACK_DATA* data) {
    ScanRecord* record = nullptr;
    // The verdict starts as allow, and the catch returns the verdict reached so far, so an
    // exception after a deny decision still denies.
    int32_t verdict = QVAPI_OA_ALLOW;
    try {
        if (data == nullptr) {
            __trace__.debug(L"Invalid callback type received");
            return QVAPI_OA_ALLOW;
        }
        if (data->type != QVAPI_CALLBACK_OA_FILE_STATUS) {
            __trace__.debug(L"Invalid callback type received: code %d", data->type);
            return QVAPI_OA_ALLOW;
        }
        record = recordOf(data);
        if (record == nullptr || data->type_data == nullptr) {
            __trace__.debug(L"Invalid data received in the OA_FileStatus callback");
            return QVAPI_OA_ALLOW;
        }
        const auto* access = static_cast<const QVAPI_OA_FILE_STATUS_DATA*>(data->type_data);
        const wchar_t* path = textOf(access->path);
        Trace& log = logOf(*record);
        log.explain(L"OAFS: %ls - scan answer: %d", path, record->scanAnswer);

        // The answer is the one onReportFileStatus stored in the record while this file was
        // scanned.
        const int32_t answer = record->scanAnswer;
        if (record->malwareCount != 0) {
            log.debug(L"Malware found (malware_count=%d)", record->malwareCount);
            dumpScanAnswer(*record);
            if (answer == QVAPI_SCAN_ANSWER_MALWARE || answer == QVAPI_SCAN_ANSWER_SUSPICIOUS) {
                // The kind passed to the notification is the answer minus one.
                const unsigned int kind = static_cast<unsigned int>(answer - 1);
                // The action is read from the process-wide options on every verdict, so a change
                // applies to the next file.
                const int action = _Options::instance().getOptionNumeric(L"actionoa");
                const std::wstring name = onAccessActionName(action);
                log.debug(L"(OA) Applying option: '%ls' for the scanned file: '%ls'", name, path);
                log.explain(L"scan answer '%d'", answer);
                raiseDetectionAlert(
                    record->trace,
                    L"(OA) Detection:'%ls' : detection name '%ls'; detected type '%ls' -> Action:%ls",
                    record->rootFile, record->malwareName, record->malwareType, name);
                _Statistics::getInstance().inc(answer == QVAPI_SCAN_ANSWER_MALWARE ? INFECTED : SUSPICIOUS);
                // Only a negative action skips the notification; values above 4 are notified too
                // and then allowed below.
                if (action >= 0)
                    CAVService::instance().notifyOnAccessDetection(kind, path, record->malwareName,
                                                                   record->malwareType,
                                                                   static_cast<unsigned int>(action));
                // The action is stored in the record, and a failed quarantine sets it to -1.
                record->action = action;

                switch (action) {
                    case 0:
                        _Statistics::getInstance().inc(FILES_ALLOWED);
                        log.warning(L"(OA) Detected file '%ls' containing '%ls' is ignored", path,
                                    record->malwareName);
                        break;
                    case 1:
                        // Denied whatever the move gives: the file stays where it is.
                        verdict = QVAPI_OA_DENY;
                        if (quarantineOnAccess(path, record) == 0) {
                            _Statistics::getInstance().inc(MOVETOQUA);
                        } else {
                            log.error(L"(OA) Cannot move '%ls' to Quarantine. Denying access.", path);
                            record->action = -1;
                        }
                        break;
                    // Actions 2 and 4 deny access and count DELETED or RENAME; the file itself is
                    // not changed here.
                    case 2:
                        verdict = QVAPI_OA_DENY;
                        _Statistics::getInstance().inc(DELETED);
                        log.debug(L"WARNING: in Debug we apply DENY instead of DELETE");
                        break;
                    case 3:
                        verdict = QVAPI_OA_DENY;
                        _Statistics::getInstance().inc(DENY);
                        log.warning(L"(OA) Detected file access is denied: '%ls'", path);
                        break;
                    case 4:
                        verdict = QVAPI_OA_DENY;
                        _Statistics::getInstance().inc(RENAME);
                        log.debug(L"WARNING: in Debug we apply DENY instead of RENAME");
                        break;
                    // An unknown action leaves the verdict at allow.
                    default:
                        log.warning(L"(OA) Unknown action. File access is allowed: '%ls'", path);
                        break;
                }
            }
        }
        // The record is reused for the instance's next file, so its counters are cleared after
        // every verdict past the checks and again in the catch.
        clearScanCounters(*record);
        return verdict;
    } catch (...) {
        try {
            if (record != nullptr) {
                logOf(*record).error(L"Unexpected error while scanning OA");
                clearScanCounters(*record);
            }
        } catch (...) {
        }
        return verdict;
    }
}
