// The engine callbacks called as the engine calls them: the pre-scan, archive, file
// status, error, cloud and on-access verdict callbacks, the log sink and the zone of a
// file, with what each writes to the logs, the event log, the counters and the tray
// notification.
#include "scanwarden/engine_callbacks.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>

#include "kitbase/core/strings.h"
#include "kitbase/platform/event_log.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_service.h"
#include "scanwarden/options.h"
#include "scanwarden/qvapi_scanner.h"
#include "scanwarden/whitelist.h"
#include "support/test_root.h"

namespace {

// A callback record of `type` for `record` with the type's data.
QVAPI_CALLBACK_DATA call(uint32_t type, ScanRecord* record, void* typeData) {
    return QVAPI_CALLBACK_DATA{type, 0, nullptr, record, typeData};
}

class EngineCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        CAVService::setServiceName(L"ScanwardenTest");
        kitbase::EventSource::setSyslogWriter([](int, const std::string&, const std::string&) {});
        const std::string folder = testsupport::makeTempDir("logs");
        globalLog_ = folder + "/global.log";
        scanLogPath_ = folder + "/scan.log";
        __trace__._closetrace(false);
        __trace__._inittrace(S2WS(globalLog_), TRACE_EXPLAIN, false, false, false);
        scanLog_._inittrace(S2WS(scanLogPath_), TRACE_EXPLAIN, false, false, false);
        initScanRecord(record_);
        record_.trace = &scanLog_;
        _Options& options = _Options::instance();
        options.setOptionNumeric(L"allownotifications", 1);
        options.setOptionNumeric(L"notifyoadetection", 1);
    }
    void TearDown() override {
        setOnAccessQuarantine(nullptr);
        scanLog_._closetrace(false);
        __trace__._closetrace(false);
        kitbase::EventSource::setSyslogWriter(nullptr);
    }

    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    std::string scanLog() const { return testsupport::readFile(scanLogPath_); }
    std::string globalLog() const { return testsupport::readFile(globalLog_); }
    static std::string eventLog() { return testsupport::readFile(kitbase::EventSource::logFilePath()); }

    // The engine's detection report for `record` (type 0).
    static int32_t report(ScanRecord& record, const wchar_t* file, int32_t answer, uint32_t level = 0,
                          const wchar_t* name = L"Eicar-Test-Signature", const wchar_t* type = L"virus") {
        QVAPI_FILE_STATUS_DATA status{answer == 4 ? 0 : 1, answer,   file, file, level, name, type,
                                      L"message",          L"flags", 1,    0,    0,     0};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_REPORT_FILE_STATUS, &record, &status);
        return onReportFileStatus(&data);
    }
    // The pre-scan of a top-level file, then its verdict (types 4 and 9).
    static int32_t prescan(ScanRecord& record, const wchar_t* path, uint32_t level = 0) {
        QVAPI_PRESCAN_DATA prescan{0, path, path, level};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_PRESCAN, &record, &prescan);
        return onPreScan(&data);
    }
    static int32_t verdict(ScanRecord& record, const wchar_t* path) {
        QVAPI_OA_FILE_STATUS_DATA access{path, 4242, QVAPI_OA_ACCESS_OPEN};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_OA_FILE_STATUS, &record, &access);
        return onAccessFileStatus(&data);
    }

    Trace scanLog_;
    ScanRecord record_;
    std::string globalLog_;
    std::string scanLogPath_;
};

}  // namespace

TEST_F(EngineCallbacksTest, OnAccessVerdictByAction) {
    record_.onAccess = true;
    bool moveFails = false;
    int moves = 0;
    setOnAccessQuarantine([&](const std::wstring&, ScanRecord* record) -> unsigned int {
        EXPECT_EQ(record, &record_);
        ++moves;
        return moveFails ? 1u : 0u;
    });
    const struct {
        int action;
        bool failMove;
        int32_t verdict;
        const char* name;
        StatsEvents counter;  // DETECTIONS: none
        int32_t actionField;
        const char* line;
        const char* shown;  // the notification's action text, null: no notification
    } cases[] = {
        {0, false, 0, "ALLOW", FILES_ALLOWED, 0,
         "(OA) Detected file '/d/a0/e.com' containing 'Eicar-Test-Signature' is ignored",
         "Access was allowed."},
        {1, false, 1, "QUARANTINE", MOVETOQUA, 1,
         "(OA) Applying option: 'QUARANTINE' for the scanned file: '/d/a1/e.com'",
         "The file was moved to quarantine."},
        {1, true, 1, "QUARANTINE", DETECTIONS, -1,
         "(OA) Cannot move '/d/a1f/e.com' to Quarantine. Denying access.",
         "The file was moved to quarantine."},
        {2, false, 1, "DELETE", DELETED, 2, "WARNING: in Debug we apply DENY instead of DELETE",
         "Access was denied (delete requested)."},
        {3, false, 1, "DENY", DENY, 3, "(OA) Detected file access is denied: '/d/a3/e.com'",
         "Access was denied."},
        {4, false, 1, "RENAME", RENAME, 4, "WARNING: in Debug we apply DENY instead of RENAME",
         "Access was denied (rename requested)."},
        {7, false, 0, "", DETECTIONS, 7, "(OA) Unknown action. File access is allowed: '/d/a7/e.com'",
         nullptr},
    };
    for (const auto& c : cases) {
        const std::string folder = "/d/a" + std::to_string(c.action) + (c.failMove ? "f" : "");
        const std::wstring path = S2WS(folder + "/e.com");
        SCOPED_TRACE(folder);
        ASSERT_TRUE(_Options::instance().setNumberInMemory(16, c.action));
        moveFails = c.failMove;
        CAVService::instance().notify(L"before");
        _Statistics& stats = _Statistics::getInstance();
        const uint32_t infected = stats.getCount(INFECTED);
        const uint32_t counter = stats.getCount(c.counter);

        EXPECT_EQ(prescan(record_, path.c_str()), 0);
        EXPECT_EQ(report(record_, path.c_str(), 1), 0);
        EXPECT_EQ(record_.malwareCount, 1u);
        EXPECT_EQ(stats.getCount(INFECTED), infected);  // counted by the verdict
        EXPECT_EQ(verdict(record_, path.c_str()), c.verdict);

        EXPECT_EQ(stats.getCount(INFECTED), infected + 1);
        if (c.counter != DETECTIONS) {
            EXPECT_EQ(stats.getCount(c.counter), counter + 1);
        }
        EXPECT_EQ(record_.action, c.actionField);
        EXPECT_EQ(record_.malwareCount, 0u);
        EXPECT_TRUE(record_.rootFile.empty());
        const std::string alert =
            "(OA) Detection:'" + folder +
            "/e.com' : detection name 'Eicar-Test-Signature'; detected type 'virus' -> Action:" + c.name;
        EXPECT_TRUE(has(scanLog(), alert)) << alert;
        EXPECT_TRUE(has(globalLog(), alert));
        EXPECT_TRUE(has(eventLog(), alert));
        EXPECT_TRUE(has(scanLog(), c.line)) << c.line;
        const std::wstring shown = CAVService::instance().lastNotification();
        if (c.shown != nullptr) {
            EXPECT_EQ(shown, L"(Malware found in " + path + L": Eicar-Test-Signature (virus). " +
                                 S2WS(c.shown) + L")");
        } else {
            EXPECT_EQ(shown, L"before");
        }
    }
    EXPECT_EQ(moves, 2);
}

TEST_F(EngineCallbacksTest, SuspiciousOnAccessCountsSuspicious) {
    record_.onAccess = true;
    ASSERT_TRUE(_Options::instance().setNumberInMemory(16, 3));
    const uint32_t suspicious = _Statistics::getInstance().getCount(SUSPICIOUS);
    prescan(record_, L"/d/s.exe");
    report(record_, L"/d/s.exe", 2, 0, L"HEUR/Odd", L"heuristic");
    EXPECT_EQ(verdict(record_, L"/d/s.exe"), 1);
    EXPECT_EQ(_Statistics::getInstance().getCount(SUSPICIOUS), suspicious + 1);
    EXPECT_EQ(CAVService::instance().lastNotification(),
              L"(Suspicious file /d/s.exe: HEUR/Odd (heuristic). Access was denied.)");
}

TEST_F(EngineCallbacksTest, CleanFileIsAllowedWithoutAlert) {
    record_.onAccess = true;
    ASSERT_TRUE(_Options::instance().setNumberInMemory(16, 3));
    prescan(record_, L"/d/clean.txt");
    EXPECT_EQ(report(record_, L"/d/clean.txt", 4), 0);
    EXPECT_EQ(verdict(record_, L"/d/clean.txt"), 0);
    EXPECT_EQ(record_.action, -1);
    EXPECT_FALSE(has(scanLog(), "Detection"));
    EXPECT_FALSE(has(eventLog(), "Detection"));
    EXPECT_TRUE(has(scanLog(), "OAFS: /d/clean.txt - scan answer: 0"));
}

TEST_F(EngineCallbacksTest, FileNamesWithConversionsAreAlertedIntact) {
    const std::wstring path = L"/d/a%n%s%ls%d.exe";
    const std::string expected = "/d/a%n%s%ls%d.exe";
    // On demand: the detection alert of the report itself.
    prescan(record_, path.c_str());
    report(record_, path.c_str(), 1, 0, L"Name%n%s", L"type%d");
    const std::string alert =
        "Detection:'" + expected + "' : detection name 'Name%n%s'; detected type 'type%d'";
    EXPECT_TRUE(has(scanLog(), alert));
    EXPECT_TRUE(has(globalLog(), alert));
    EXPECT_TRUE(has(eventLog(), alert));
    // On access: the verdict's alert and the notification.
    ScanRecord onAccess;
    initScanRecord(onAccess);
    onAccess.onAccess = true;
    onAccess.trace = &scanLog_;
    ASSERT_TRUE(_Options::instance().setNumberInMemory(16, 3));
    prescan(onAccess, path.c_str());
    report(onAccess, path.c_str(), 1);
    EXPECT_EQ(verdict(onAccess, path.c_str()), 1);
    EXPECT_TRUE(has(eventLog(), "(OA) Detection:'" + expected + "'"));
    EXPECT_TRUE(has(scanLog(), "(OA) Detected file access is denied: '" + expected + "'"));
    EXPECT_NE(CAVService::instance().lastNotification().find(L"a%n%s%ls%d.exe"), std::wstring::npos);
}

TEST_F(EngineCallbacksTest, OnDemandReportsAlertAndCount) {
    _Statistics& stats = _Statistics::getInstance();
    const uint32_t infected = stats.getCount(INFECTED), suspicious = stats.getCount(SUSPICIOUS),
                   scanned = stats.getCount(FILES_SCANNED);
    prescan(record_, L"/d/box.zip");
    report(record_, L"/d/box.zip/in.exe", 1, 1);
    EXPECT_TRUE(has(scanLog(),
                    "Detection:'/d/box.zip' -> '/d/box.zip/in.exe' : detection name "
                    "'Eicar-Test-Signature'; detected type 'virus'"));
    report(record_, L"/d/odd.bin", 2, 0, L"HEUR/X", L"heur");
    EXPECT_TRUE(
        has(scanLog(), "File is suspicious:'/d/box.zip' : detection name 'HEUR/X'; detected type 'heur'"));
    report(record_, L"/d/box.zip/odd", 2, 1, L"HEUR/Y", L"heur");
    EXPECT_TRUE(
        has(scanLog(), "File is suspicious:'/d/box.zip' -> '/d/box.zip/odd': detection name 'HEUR/Y'"));
    report(record_, L"/d/box.zip", 4);
    report(record_, L"/d/box.zip/in.exe", 4, 1);
    EXPECT_TRUE(has(scanLog(), "FileInfoCallback: Scan finish: File '/d/box.zip'. Status 4, level:0"));
    EXPECT_TRUE(has(scanLog(),
                    "FileInfoCallback: Scan finish: File /d/box.zip->/d/box.zip/in.exe'. Status 4, level:1"));
    EXPECT_EQ(record_.malwareCount, 3u);
    EXPECT_EQ(record_.infectedCount, 1u);
    EXPECT_EQ(record_.suspiciousCount, 2u);
    EXPECT_EQ(record_.filesScanned, 2u);
    EXPECT_EQ(stats.getCount(INFECTED), infected + 1);
    EXPECT_EQ(stats.getCount(SUSPICIOUS), suspicious + 2);
    EXPECT_EQ(stats.getCount(FILES_SCANNED), scanned + 2);
    EXPECT_EQ(record_.malwareName, L"HEUR/Y");

    // Answer 3 changes nothing.
    report(record_, L"/d/other", 3);
    EXPECT_EQ(record_.malwareCount, 3u);
    EXPECT_EQ(record_.malwareName, L"HEUR/Y");
    EXPECT_EQ(stats.getCount(FILES_SCANNED), scanned + 2);

    // Bad calls are ignored.
    EXPECT_EQ(onReportFileStatus(nullptr), 0);
    QVAPI_CALLBACK_DATA wrong = call(QVAPI_CALLBACK_PRESCAN, &record_, nullptr);
    EXPECT_EQ(onReportFileStatus(&wrong), 0);
    QVAPI_CALLBACK_DATA noData = call(QVAPI_CALLBACK_REPORT_FILE_STATUS, &record_, nullptr);
    EXPECT_EQ(onReportFileStatus(&noData), 0);
    EXPECT_TRUE(has(globalLog(), "Wrong callback type received: expected:0"));
    EXPECT_TRUE(has(globalLog(), "Invalid FS_data in callback."));
}

TEST_F(EngineCallbacksTest, PreScanRules) {
    _Whitelist::instance().addList(L"/srv/App");
    ScanRecord onAccess;
    initScanRecord(onAccess);
    onAccess.onAccess = true;
    onAccess.trace = &scanLog_;
    const struct {
        ScanRecord* record;
        const wchar_t* path;
        uint32_t level;
        int32_t answer;
    } cases[] = {
        {&onAccess, L"/srv/App/tool", 0, 31},
        {&onAccess, L"/srv/app/tool", 0, 0},  // another file
        {&onAccess, L"/srv/App/box.zip/a", 1, 0},
        {&record_, L"/srv/App/tool", 0, 0},  // on demand the scan checks before
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prescan(*c.record, c.path, c.level), c.answer) << WS2S(c.path);
        if (c.level == 0) {
            EXPECT_EQ(c.record->rootFile, c.path);
        }
    }
    EXPECT_TRUE(has(scanLog(), "(OA) File /srv/App/tool not scanned because it is whitelisted"));
    EXPECT_FALSE(has(scanLog(), "(OA) File /srv/app/tool not scanned"));

    record_.abort = true;
    EXPECT_EQ(prescan(record_, L"/d/x"), 31);
    EXPECT_TRUE(has(globalLog(), "Abort scan signal received while scanning.Scanning will be stopped."));
    EXPECT_EQ(onPreScan(nullptr), 0);
}

TEST_F(EngineCallbacksTest, ArchiveLevelsOnAccessAndAbort) {
    ScanRecord onAccess;
    initScanRecord(onAccess);
    onAccess.onAccess = true;
    onAccess.trace = &scanLog_;
    auto open = [](ScanRecord* record, uint32_t level) {
        QVAPI_ARCHIVE_OPEN_DATA archive{0, L"/d/box.zip", QVAPI_ARCHIVE_ZIP, level};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_ARCHIVE_OPEN, record, &archive);
        return onArchiveOpen(&data);
    };
    EXPECT_EQ(open(&onAccess, 1), 0);
    EXPECT_EQ(open(&onAccess, 2), 31);
    EXPECT_TRUE(has(scanLog(), "Only level 1 is allowed in OnAccess Scanning"));
    EXPECT_TRUE(has(scanLog(), "Archive open called while scanning OnAccess.  File '/d/box.zip'"));
    EXPECT_EQ(open(&record_, 5), 0);
    EXPECT_TRUE(has(scanLog(), "Archive open flags '0'; type '1'; level '5'"));
    record_.malwareCount = 1;
    record_.rootFile = L"/d/box.zip";
    EXPECT_EQ(open(&record_, 1), 0);
    EXPECT_TRUE(has(scanLog(), "Malware was already found in the main body of the container '/d/box.zip'."));
    record_.abort = true;
    EXPECT_EQ(open(&record_, 1), 31);
    EXPECT_TRUE(has(scanLog(), "Abort scan signal received while scanning an archive."));
    EXPECT_EQ(open(nullptr, 1), 0);
    EXPECT_TRUE(has(globalLog(), "Cannot get container info"));
}

TEST_F(EngineCallbacksTest, ErrorReportsByKind) {
    record_.rootFile = L"/d/root.doc";
    const struct {
        int32_t kind;
        int32_t code;
        const char* line;
    } cases[] = {
        {0, 33, "Scanning error: file '/d/f'. Code:33 -  Error: File open error"},
        {1, 3,
         "File '/d/root.doc' -> /d/f. Code:3 - Warn: File potentially damaged by a virusWarn: OLE-File is "
         "potentially damaged"},
        {1, 32, "File '/d/root.doc' -> /d/f. Code:32 - Warn: Arch bomb"},
        {2, 132,
         "File '/d/root.doc' -> /d/f. Code:132 - Info: File contains macrosInfo: File contains macros with "
         "autostart enabled"},
        {2, 8, "File '/d/root.doc' -> /d/f. Code:8 - Info: All macros were deleted"},
    };
    for (const auto& c : cases) {
        QVAPI_ERROR_DATA error{L"/d/f", L"/d/root.doc", 0, 0, c.kind, c.code};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_REPORT_ERROR, &record_, &error);
        EXPECT_EQ(onReportError(&data), 0);
        EXPECT_TRUE(has(scanLog(), c.line)) << c.line;
    }
    const std::string before = scanLog();
    QVAPI_ERROR_DATA other{L"/d/f", nullptr, 0, 0, 7, 1};
    QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_REPORT_ERROR, &record_, &other);
    EXPECT_EQ(onReportError(&data), 0);
    EXPECT_EQ(scanLog(), before);
}

TEST_F(EngineCallbacksTest, ZoneOfAFile) {
    const std::string folder = testsupport::makeTempDir("zones");
    const struct {
        const char* name;
        const char* record;  // null: none
        int32_t zone;
    } cases[] = {
        {"internet", "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=x\r\n", 3},
        {"no-line-end", "[ZoneTransfer]\nZoneId=3", 3},
        {"restricted", "ZoneId=4\n", 4},
        {"two-digits", "ZoneId=12\r\n", 12},
        {"trusted", "[ZoneTransfer]\r\nZoneId=2\r\n", 2},
        {"not-a-number", "ZoneId=abc\r\n", -1},
        {"empty-number", "ZoneId=\r\n", -1},
        {"no-zone-line", "[ZoneTransfer]\r\nHostUrl=x\r\n", -1},
        {"no-record", nullptr, -1},
    };
    for (const auto& c : cases) {
        const std::string path = folder + "/" + c.name;
        testsupport::writeFile(path, "content");
        if (c.record != nullptr)
            testsupport::writeFile(path + ":Zone.Identifier", c.record);
        EXPECT_EQ(getZoneId(S2WS(path).c_str()), c.zone) << c.name;
    }
    EXPECT_EQ(getZoneId(nullptr), -2);
    EXPECT_EQ(getZoneId(L""), -2);

    // The extended attribute comes first, where the file system keeps one.
    const std::string marked = folder + "/marked";
    testsupport::writeFile(marked, "content");
    testsupport::writeFile(marked + ":Zone.Identifier", "ZoneId=1\r\n");
    const std::string value = "[ZoneTransfer]\r\nZoneId=4\r\n";
    if (setxattr(marked.c_str(), "user.Zone.Identifier", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(getZoneId(S2WS(marked).c_str()), 4);
}

TEST_F(EngineCallbacksTest, CloudFilterByZoneOnAccessOnly) {
    const std::string folder = testsupport::makeTempDir("apc");
    const std::string plain = folder + "/plain.exe", internet = folder + "/net.exe",
                      trusted = folder + "/lan.exe";
    for (const auto& path : {plain, internet, trusted})
        testsupport::writeFile(path, "MZ");
    testsupport::writeFile(internet + ":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
    testsupport::writeFile(trusted + ":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=1\r\n");
    ScanRecord onAccess;
    initScanRecord(onAccess);
    onAccess.onAccess = true;
    onAccess.trace = &scanLog_;
    auto stage = [](ScanRecord* record, const std::string& path, uint32_t stage) {
        const std::wstring wide = S2WS(path);
        QVAPI_APC_SCAN_DATA apc{wide.c_str(), nullptr, 0, stage};
        QVAPI_CALLBACK_DATA data = call(QVAPI_CALLBACK_APC_SCAN, record, &apc);
        return onApcScan(&data);
    };
    EXPECT_EQ(stage(&onAccess, plain, 0), 0);
    EXPECT_EQ(stage(&onAccess, plain, 1), 1);
    EXPECT_EQ(onAccess.zone, -1);
    EXPECT_EQ(stage(&onAccess, plain, 2), 0);
    EXPECT_TRUE(has(scanLog(),
                    "PreHash:The file '" + plain + "' has a ZI outside the danger area: APC scan stopped"));

    EXPECT_EQ(stage(&onAccess, internet, 1), 0);
    EXPECT_EQ(onAccess.zone, 3);
    EXPECT_EQ(stage(&onAccess, internet, 2), 0);
    EXPECT_EQ(stage(&onAccess, internet, 3), 0);

    EXPECT_EQ(stage(&onAccess, trusted, 1), 1);
    EXPECT_EQ(onAccess.zone, 1);
    EXPECT_EQ(stage(&onAccess, trusted, 2), 1);
    EXPECT_TRUE(has(scanLog(), "PreUpload:The file '" + trusted + "' has a ZI outside the danger area"));
    EXPECT_EQ(stage(&onAccess, trusted, 9), 0);
    EXPECT_TRUE(has(scanLog(), "Unknown stage"));

    // On demand the cloud runs unfiltered.
    EXPECT_EQ(stage(&record_, plain, 1), 0);
}

TEST_F(EngineCallbacksTest, EngineLogMessagesAreWrittenAsTheyStand) {
    EngineLogContext context;
    context.trace = &scanLog_;
    const struct {
        int32_t level;
        const char* message;
        const char* tag;
    } cases[] = {
        {0, "debug 100% %s %n", "DEBUG"}, {1, "info %d%%", "INFO"},   {2, "warning %ls", "WARNING"},
        {3, "alert %x", "ALERT"},         {4, "error %p%n", "ERROR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onEngineLog(c.level, S2WS(c.message).c_str(), &context), 0);
        EXPECT_TRUE(has(scanLog(), c.message)) << c.message;
    }
    EXPECT_EQ(onEngineLog(9, L"ignored level", &context), 0);
    EXPECT_FALSE(has(scanLog(), "ignored level"));
    EXPECT_EQ(onEngineLog(1, nullptr, &context), 0);
    // Without a trace in the context the global trace takes the message.
    EXPECT_EQ(onEngineLog(2, L"to the global trace %s", nullptr), 0);
    EXPECT_TRUE(has(globalLog(), "to the global trace %s"));
}

TEST_F(EngineCallbacksTest, BadVerdictCallsAllow) {
    EXPECT_EQ(onAccessFileStatus(nullptr), 0);
    QVAPI_CALLBACK_DATA wrong = call(QVAPI_CALLBACK_PRESCAN, &record_, nullptr);
    EXPECT_EQ(onAccessFileStatus(&wrong), 0);
    QVAPI_CALLBACK_DATA noRecord = call(QVAPI_CALLBACK_OA_FILE_STATUS, nullptr, nullptr);
    EXPECT_EQ(onAccessFileStatus(&noRecord), 0);
    EXPECT_TRUE(has(globalLog(), "Invalid callback type received"));
    EXPECT_TRUE(has(globalLog(), "Invalid callback type received: code 4"));
    EXPECT_TRUE(has(globalLog(), "Invalid data received in the OA_FileStatus callback"));
}

TEST_F(EngineCallbacksTest, AThrowingQuarantineStillDeniesAndNothingEscapes) {
    record_.onAccess = true;
    ASSERT_TRUE(_Options::instance().setNumberInMemory(16, 1));
    setOnAccessQuarantine(
        [](const std::wstring&, ScanRecord*) -> unsigned int { throw std::runtime_error("disk"); });
    prescan(record_, L"/d/e.com");
    report(record_, L"/d/e.com", 1);
    EXPECT_EQ(verdict(record_, L"/d/e.com"), 1);
    EXPECT_TRUE(has(scanLog(), "Unexpected error while scanning OA"));
    EXPECT_EQ(record_.malwareCount, 0u);
}

TEST_F(EngineCallbacksTest, RegistrationWithoutInstanceOrEngine) {
    ASSERT_EQ(QVAPIScanner::current(), nullptr);
    EXPECT_EQ(registerInstanceCallbacks(nullptr, &record_), 7);
    int dummy = 0;
    EXPECT_EQ(registerInstanceCallbacks(reinterpret_cast<QVAPI_INSTANCE>(&dummy), &record_), 7);
    EXPECT_EQ(onInstanceCreated(reinterpret_cast<QVAPI_INSTANCE>(&dummy)), 7);
    EXPECT_TRUE(has(globalLog(), "Cannot set Callbacks"));
}
