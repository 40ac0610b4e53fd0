// The scanner facade: bringing the engine up (with the restore from "latest" and the
// forced update), switching on-access scanning, reloads, the on-demand action of each
// detection and the detect-only scan, against the stand-in engine of the staged tree
// and against the fake engine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_engine_fixture.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/pending_renames.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/whitelist.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

// The string the engine is expected to flag. The detect-only test checks that its detection name
// contains "eicar".
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// What the facade told the rest of the service.
struct Recorder {
    // Guards every field, since the hooks run on the facade's threads while the test reads the
    // values.
    std::mutex lock;
    std::vector<std::wstring> telemetry;
    std::vector<int> securityCenter;
    int forcedUpdates = 0;
    int onDemandStarts = 0;
    int onDemandStops = 0;
    // Whether the engine was still ready at the moment stopOnDemand ran. This shows that the
    // on-demand scan ended before the engine was released.
    bool engineUpAtOnDemandStop = false;

    // Tells whether this exact text was ever reported as a telemetry error.
    bool sawTelemetry(const std::wstring& text) {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(telemetry.begin(), telemetry.end(), text) != telemetry.end();
    }
};

// Fills the record as the service's callbacks do for a detection.
int32_t recordCallback(QVAPI_CALLBACK_DATA* data) {
    // The ScanRecord comes back as the instance's user data, set by makeInstance.
    auto* record = static_cast<ScanRecord*>(data->user_data);
    if (data->type == QVAPI_CALLBACK_REPORT_FILE_STATUS) {
        auto* status = static_cast<QVAPI_FILE_STATUS_DATA*>(data->type_data);
        // Only malware and suspicious answers count. Each one raises malwareCount and keeps the
        // latest answer and, when given, the name, while other answers leave the record as it was.
        // The callback always lets the engine continue.
        if (status->scan_answer == QVAPI_SCAN_ANSWER_MALWARE ||
            status->scan_answer == QVAPI_SCAN_ANSWER_SUSPICIOUS) {
            ++record->malwareCount;
            record->scanAnswer = status->scan_answer;
            if (status->malware_name != nullptr)
                record->malwareName = status->malware_name;
        }
    }
    return QVAPI_CALLBACK_CONTINUE;
}

class AVScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own config file in a fresh temporary folder, with onaccess and
        // apcmode at 0, so initialize starts no on-access scanning unless a fixture sets it.
        const std::string config = testsupport::makeTempDir("config") + "/scanwarden.conf";
        options_.setConfigFile(S2WS(config));
        options_.setOptionNumeric(L"onaccess", 0);
        options_.setOptionNumeric(L"apcmode", 0);
        quarantine_.setTimings(std::chrono::milliseconds(60000), std::chrono::milliseconds(60000),
                               std::chrono::milliseconds(50), std::chrono::milliseconds(10));
        quarantineFolder_ = S2WS(testsupport::makeTempDir("quarantine"));
        data_ = testsupport::makeTempDir("data");
    }

    // Uninitializing here leaves no engine or quarantine thread running after a test, even one
    // that stopped at a failed assertion.
    void TearDown() override { facade_.uninitialize(); }

    AVScannerHooks hooks() {
        AVScannerHooks h;
        // Counts the call and returns forcedUpdateResult_, which is 1 unless a test changes it.
        h.forcedUpdate = [this] {
            std::lock_guard<std::mutex> guard(recorder_.lock);
            ++recorder_.forcedUpdates;
            return forcedUpdateResult_;
        };
        h.startOnDemand = [this] {
            std::lock_guard<std::mutex> guard(recorder_.lock);
            ++recorder_.onDemandStarts;
        };
        h.stopOnDemand = [this] {
            // The engine is fetched before the recorder lock is taken. engineUpAtOnDemandStop then
            // records whether it was still ready when the on-demand stop ran.
            auto engine = facade_.scanner();
            std::lock_guard<std::mutex> guard(recorder_.lock);
            ++recorder_.onDemandStops;
            recorder_.engineUpAtOnDemandStop = engine != nullptr && engine->engineReady();
        };
        h.telemetryError = [this](const std::wstring& text) {
            std::lock_guard<std::mutex> guard(recorder_.lock);
            recorder_.telemetry.push_back(text);
        };
        h.securityCenter = [this](WSC_SECURITY_PRODUCT_STATE state, int) {
            std::lock_guard<std::mutex> guard(recorder_.lock);
            recorder_.securityCenter.push_back(state);
        };
        return h;
    }

    // The staged scanner folder (engine library, engine files) copied for this test.
    std::wstring stageStandin() {
        // Returns an empty string when no qvapi.dll is staged, which makes each caller skip.
        // Otherwise the copy lets a test damage engine files without touching the staged tree.
        if (!fs::exists(WS2S(getScannerPath()) + "/qvapi.dll"))
            return std::wstring();
        const std::string folder = testsupport::makeTempDir("scanner");
        fs::copy(WS2S(getScannerPath()), folder,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return S2WS(folder);
    }

    void useFolder(const std::wstring& scannerFolder) {
        scannerFolder_ = scannerFolder;
        // The engine files live in the engine subfolder of the scanner folder, and the restore
        // tests rely on that layout.
        facade_.setFolders(scannerFolder, scannerFolder + L"/engine", quarantineFolder_);
    }

    // An on-demand instance whose callbacks fill `record`.
    QVAPI_INSTANCE makeInstance(ScanRecord& record) {
        // Creates an instance, hangs record on it as user data and registers recordCallback, so
        // the engine's file reports land in that record. record.instance gets the same handle.
        auto engine = facade_.scanner();
        QVAPI_INSTANCE instance = nullptr;
        const QVAPI_INSTANCE_INIT init{};
        EXPECT_EQ(engine->QVAPI_create_instance(&init, &instance), 0);
        EXPECT_EQ(engine->QVAPI_set_user_data(instance, &record), 0);
        EXPECT_EQ(
            engine->QVAPI_register_callback(instance, QVAPI_CALLBACK_REPORT_FILE_STATUS, recordCallback), 0);
        record.instance = instance;
        return instance;
    }

    std::wstring writeData(const std::string& name, const std::string& content) {
        testsupport::writeFile(data_ + "/" + name, content);
        return S2WS(data_ + "/" + name);
    }

    // Members are built in declaration order, so options_ and whitelist_ exist before quarantine_
    // takes their addresses, and quarantine_ exists before facade_ takes its address.
    Recorder recorder_;
    unsigned int forcedUpdateResult_ = 1;
    _Options options_;
    _Whitelist whitelist_;
    _Quarantine quarantine_{QuarantineHooks{}, &options_, &whitelist_};
    _AVScanner facade_{hooks(), &options_, &quarantine_, &whitelist_};
    std::wstring scannerFolder_;
    std::wstring quarantineFolder_;
    std::string data_;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Bringing the engine up

TEST_F(AVScannerTest, ADamagedEngineFolderIsRestoredFromLatest) {
    const std::wstring folder = stageStandin();
    if (folder.empty())
        GTEST_SKIP() << "the stand-in engine is not staged";
    useFolder(folder);
    const std::string engine = WS2S(folder) + "/engine";
    // latest gets a full copy of the engine files before qvcore.dat is deleted from the engine
    // folder. That lets initialize repair the engine from latest without a forced update.
    fs::create_directories(WS2S(folder) + "/latest");
    for (const auto& entry : fs::directory_iterator(engine))
        fs::copy_file(entry.path(), WS2S(folder) + "/latest/" + entry.path().filename().string());
    fs::remove(engine + "/qvcore.dat");

    // initialize returns 1 once the engine is loaded, the restore is reported through telemetry,
    // and forcedUpdates stays 0.
    ASSERT_EQ(facade_.initialize(), 1);
    EXPECT_TRUE(fs::exists(engine + "/qvcore.dat"));
    EXPECT_TRUE(facade_.isEngineLoaded());
    EXPECT_TRUE(recorder_.sawTelemetry(L"Startup: successfully started the engine after a restore"));
    EXPECT_EQ(recorder_.forcedUpdates, 0);
    EXPECT_EQ(recorder_.onDemandStarts, 1);
    EXPECT_FALSE(facade_.versions().infoText().empty());
    EXPECT_FALSE(facade_.engineInfos().vdf_ver.empty());
    EXPECT_TRUE(quarantine_.isRunning());

    // Everything started is stopped again; the on-demand scan ends while the engine is up.
    EXPECT_EQ(facade_.uninitialize(), 0);
    // The stop hook ran once, and engineUpAtOnDemandStop shows it ran before the engine was
    // released.
    EXPECT_EQ(recorder_.onDemandStops, 1);
    EXPECT_TRUE(recorder_.engineUpAtOnDemandStop);
    EXPECT_EQ(facade_.scanner(), nullptr);
    EXPECT_FALSE(quarantine_.isRunning());
    EXPECT_TRUE(quarantine_.eraser().isFinished() || !quarantine_.eraser().isRunning());
}

TEST_F(AVScannerTest, GivesUpAfterTwoAttemptsWhenTheForcedUpdateFails) {
    const std::wstring folder = stageStandin();
    if (folder.empty())
        GTEST_SKIP() << "the stand-in engine is not staged";
    useFolder(folder);
    // With qvcore.dat gone and latest empty there is nothing to restore from, and each forced
    // update returns 4133 without refilling latest.
    fs::remove(WS2S(folder) + "/engine/qvcore.dat");
    fs::create_directories(WS2S(folder) + "/latest");
    forcedUpdateResult_ = 4133;

    // initialize runs the forced update twice and then gives up with -1. No on-demand scan is
    // started and on-access stays off.
    EXPECT_EQ(facade_.initialize(), -1);
    EXPECT_EQ(recorder_.forcedUpdates, 2);
    EXPECT_TRUE(recorder_.sawTelemetry(L"Startup Error: cannot start the engine after a basic restore"));
    EXPECT_EQ(recorder_.onDemandStarts, 0);
    EXPECT_FALSE(facade_.isEngineLoaded());
    EXPECT_FALSE(facade_.isOAActive());
    // The quarantine thread runs without an engine too, and is stopped all the same.
    EXPECT_TRUE(quarantine_.isRunning());
    facade_.uninitialize();
    EXPECT_FALSE(quarantine_.isRunning());
}

TEST_F(AVScannerTest, AForcedUpdateRefillsLatestAndTheEngineStarts) {
    const std::wstring folder = stageStandin();
    if (folder.empty())
        GTEST_SKIP() << "the stand-in engine is not staged";
    useFolder(folder);
    const std::string engine = WS2S(folder) + "/engine";
    const std::string saved = testsupport::makeTempDir("saved");
    fs::copy(engine, saved, fs::copy_options::recursive);
    fs::remove(engine + "/qvcore.dat");
    fs::create_directories(WS2S(folder) + "/latest");
    forcedUpdateResult_ = 4135;
    AVScannerHooks h = hooks();
    // This hook refills latest from the saved engine copy before returning, so the restore after
    // the first forced update works and initialize returns 1 after one attempt.
    h.forcedUpdate = [&] {
        fs::copy(saved, WS2S(folder) + "/latest",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ++recorder_.forcedUpdates;
        return 4135u;
    };
    // setHooks replaces the fixture's hooks before initialize runs.
    facade_.setHooks(h);

    EXPECT_EQ(facade_.initialize(), 1);
    EXPECT_EQ(recorder_.forcedUpdates, 1);
    EXPECT_TRUE(recorder_.sawTelemetry(
        L"Startup: successfully started the engine after a forced update and restore"));
}

// ---------------------------------------------------------------------------------
// On-demand action and detect-only scans (stand-in engine)

TEST_F(AVScannerTest, EachOnDemandActionIsAppliedToADetection) {
    const std::wstring folder = stageStandin();
    if (folder.empty())
        GTEST_SKIP() << "the stand-in engine is not staged";
    useFolder(folder);
    ASSERT_EQ(facade_.initialize(), 1);
    ScanRecord record;
    QVAPI_INSTANCE instance = makeInstance(record);
    _Statistics& stats = _Statistics::getInstance();

    struct Case {
        int action;
        StatsEvents counter;
    };
    // Actions 0 to 3 each raise one statistics counter: allowed, moved to quarantine, deleted and
    // renamed.
    for (const Case& c : {Case{0, FILES_ALLOWED}, Case{1, MOVETOQUA}, Case{2, DELETED}, Case{3, RENAME}}) {
        SCOPED_TRACE(c.action);
        ASSERT_GE(options_.setOptionNumeric(L"actionod", c.action), 0);
        const std::wstring path = writeData("eicar" + std::to_string(c.action) + ".com", kEicar);
        // The counters are global to the process, so each check compares against the count taken
        // just before the scan.
        const uint32_t before = stats.getCount(c.counter);
        EXPECT_EQ(facade_.scanFile(instance, &record, path), 0);
        EXPECT_EQ(stats.getCount(c.counter), before + 1);
        // The verdict does not outlive the file.
        EXPECT_EQ(record.malwareCount, 0u);
        EXPECT_TRUE(record.malwareName.empty());
        // Each action leaves the file where it is for now (deletion and rename follow later).
        EXPECT_TRUE(fs::exists(WS2S(path)));
        // Moving to quarantine and deleting both queue the file on the eraser, while allowing and
        // renaming do not.
        const auto pending = quarantine_.eraser().pending();
        const bool queued = std::find(pending.begin(), pending.end(), path) != pending.end();
        EXPECT_EQ(queued, c.action == 1 || c.action == 2);
        if (c.action == 1) {
            EXPECT_EQ(quarantine_.refreshEntryList(), 1);
        }
        if (c.action == 3) {
            // Renaming is recorded as one pending rename from the path to the same path with
            // ".detected" added.
            const auto renames = kitbase::readPendingRenames();
            ASSERT_EQ(renames.size(), 1u);
            EXPECT_EQ(renames[0].first, path);
            EXPECT_EQ(renames[0].second, path + L".detected");
        }
    }

    // The rename counts even when it cannot be recorded.
    fs::remove(kitbase::pendingRenamesPath());
    // A folder in place of the pending-renames file makes recording fail, yet RENAME still rises
    // by one.
    fs::create_directories(kitbase::pendingRenamesPath());
    const std::wstring unrenamed = writeData("unrenamed.com", kEicar);
    const uint32_t renames = stats.getCount(RENAME);
    EXPECT_EQ(facade_.scanFile(instance, &record, unrenamed), 0);
    EXPECT_EQ(stats.getCount(RENAME), renames + 1);

    // A clean file raises nothing; an excluded one is not even looked at.
    const std::wstring clean = writeData("clean.txt", "nothing here\n");
    // The clean file raises filesSeen by one and returns 0.
    const uint32_t seen = record.filesSeen;
    EXPECT_EQ(facade_.scanFile(instance, &record, clean), 0);
    EXPECT_EQ(record.filesSeen, seen + 1);
    {
        // The data folder is added to the whitelist under its mutex, which excludes every file
        // written below it from then on.
        std::lock_guard<std::mutex> guard(whitelist_.mutex());
        whitelist_.add(S2WS(data_));
    }
    const std::wstring excluded = writeData("excluded.com", kEicar);
    const uint32_t allowed = stats.getCount(FILES_ALLOWED);
    // The excluded file returns SCAN_SKIPPED and changes neither filesSeen nor FILES_ALLOWED.
    EXPECT_EQ(facade_.scanFile(instance, &record, excluded), SCAN_SKIPPED);
    EXPECT_EQ(record.filesSeen, seen + 1);
    EXPECT_EQ(stats.getCount(FILES_ALLOWED), allowed);
    // The instance from makeInstance is released by the test itself.
    facade_.scanner()->QVAPI_release_instance(&instance);
}

TEST_F(AVScannerTest, DetectOnlyScansReportWithoutActing) {
    const std::wstring folder = stageStandin();
    if (folder.empty())
        GTEST_SKIP() << "the stand-in engine is not staged";
    useFolder(folder);
    ASSERT_EQ(facade_.initialize(), 1);
    // The action is set to delete, but detectFile does not act on it: nothing is queued on the
    // eraser and the record keeps no malware count.
    ASSERT_GE(options_.setOptionNumeric(L"actionod", 2), 0);
    ScanRecord record;
    QVAPI_INSTANCE instance = makeInstance(record);

    const std::wstring eicar = writeData("eicar.com", kEicar);
    std::wstring detection;
    // detectFile returns 0 for both a detection and a clean file, and tells them apart by the name
    // it writes into detection, which is empty when the file is clean.
    EXPECT_EQ(facade_.detectFile(instance, &record, eicar, detection), 0);
    EXPECT_NE(lower(detection).find(L"eicar"), std::wstring::npos);
    EXPECT_TRUE(quarantine_.eraser().pending().empty());
    EXPECT_EQ(_Statistics::getInstance().getCount(DELETED), 0u);
    EXPECT_EQ(record.malwareCount, 0u);

    const std::wstring clean = writeData("clean.txt", "nothing here\n");
    EXPECT_EQ(facade_.detectFile(instance, &record, clean, detection), 0);
    EXPECT_TRUE(detection.empty());

    // A scan that did not happen never reads as clean.
    EXPECT_NE(facade_.detectFile(instance, &record, S2WS(data_ + "/missing"), detection), 0);
    // With abort set the call returns SCAN_ABORTED and clears detection, even for the file that
    // was detected before.
    record.abort = true;
    EXPECT_EQ(facade_.detectFile(instance, &record, eicar, detection), SCAN_ABORTED);
    EXPECT_TRUE(detection.empty());
    record.abort = false;
    {
        std::lock_guard<std::mutex> guard(whitelist_.mutex());
        whitelist_.add(S2WS(data_));
    }
    EXPECT_EQ(facade_.detectFile(instance, &record, eicar, detection), SCAN_SKIPPED);
    facade_.scanner()->QVAPI_release_instance(&instance);
}

// ---------------------------------------------------------------------------------
// On-access switching and reloads (fake engine)

class AVScannerFakeTest : public AVScannerTest {
protected:
    void SetUp() override {
        AVScannerTest::SetUp();
        // onaccess is set to 1 so initialize also starts on-access scanning, against the fake
        // engine staged as "complete".
        options_.setOptionNumeric(L"onaccess", 1);
        useFolder(enginetest::stageFakeEngine("complete"));
    }
    // Reaches the fake engine's control through the loaded scanner, so it works only after
    // initialize.
    FakeEngineControl& control() { return *enginetest::fakeControl(*facade_.scanner()); }
    std::vector<int> states() {
        std::lock_guard<std::mutex> guard(recorder_.lock);
        return recorder_.securityCenter;
    }
};

TEST_F(AVScannerFakeTest, OnAccessStartsWithTheEngineAndStopsWhateverTheOptionSays) {
    ASSERT_EQ(facade_.initialize(), 1);
    EXPECT_TRUE(facade_.isOAActive());
    // Starting on-access counts OAACTIVATED once and reports ON to the security center. A second
    // start while active returns 0 without counting again.
    EXPECT_EQ(_Statistics::getInstance().getCount(OAACTIVATED), 1u);
    EXPECT_EQ(states(), (std::vector<int>{WSC_SECURITY_PRODUCT_STATE_ON}));
    EXPECT_EQ(facade_.startOnAccess(), 0);
    EXPECT_EQ(_Statistics::getInstance().getCount(OAACTIVATED), 1u);

    // Switched off in the option at run time: scanning that runs is still stopped.
    options_.setOptionNumeric(L"onaccess", 0);
    // Stopping ignores the option: the running scan stops, OADEACTIVATED rises once and the state
    // becomes SNOOZED. A repeated stop returns 0 without counting.
    EXPECT_EQ(facade_.stopOnAccess(), 0);
    EXPECT_FALSE(facade_.isOAActive());
    EXPECT_FALSE(facade_.scanner()->oaStarted());
    EXPECT_EQ(_Statistics::getInstance().getCount(OADEACTIVATED), 1u);
    EXPECT_EQ(states().back(), WSC_SECURITY_PRODUCT_STATE_SNOOZED);
    EXPECT_EQ(facade_.stopOnAccess(), 0);
    EXPECT_EQ(_Statistics::getInstance().getCount(OADEACTIVATED), 1u);

    // The option only gates starting.
    const size_t calls = control().calls.size();
    EXPECT_EQ(facade_.startOnAccess(), 0);
    EXPECT_FALSE(facade_.isOAActive());
    EXPECT_EQ(control().calls.size(), calls);
}

TEST_F(AVScannerFakeTest, EngineAnswersOfTheOnAccessSwitches) {
    ASSERT_EQ(facade_.initialize(), 1);
    ASSERT_TRUE(facade_.isOAActive());

    // A refused stop keeps the state and reports the failure.
    control().oaStopResult = 7;
    EXPECT_EQ(facade_.stopOnAccess(), -1);
    EXPECT_TRUE(facade_.isOAActive());
    EXPECT_TRUE(recorder_.sawTelemetry(L"Cannot stop On Access scanning"));
    control().oaStopResult = 0;
    EXPECT_EQ(facade_.stopOnAccess(), 0);
    ASSERT_FALSE(facade_.isOAActive());

    // "Already running" counts as started.
    control().oaStartResult = 2005;
    EXPECT_EQ(facade_.startOnAccess(), 0);
    EXPECT_TRUE(facade_.isOAActive());
    // This activation counts, giving 2 together with the one from initialize.
    EXPECT_EQ(_Statistics::getInstance().getCount(OAACTIVATED), 2u);
    ASSERT_FALSE(states().empty());
    EXPECT_EQ(states().back(), WSC_SECURITY_PRODUCT_STATE_ON);
    EXPECT_EQ(facade_.stopOnAccess(), 0);

    // A refused start.
    control().oaStartResult = 5;
    EXPECT_EQ(facade_.startOnAccess(), -1);
    EXPECT_FALSE(facade_.isOAActive());
    EXPECT_FALSE(facade_.scanner()->oaStarted());
    EXPECT_EQ(states().back(), WSC_SECURITY_PRODUCT_STATE_OFF);
    EXPECT_TRUE(recorder_.sawTelemetry(L"Cannot start On Access scanning"));
}

TEST_F(AVScannerFakeTest, ReloadsAreRefusedWithoutEngineAndWhileOneRuns) {
    // Without a loaded engine a reload is refused at once.
    EXPECT_EQ(facade_.reloadEngine(L"/x"), RELOAD_REFUSED);
    ASSERT_EQ(facade_.initialize(), 1);

    std::atomic<bool> inside{false}, release{false};
    // The hook holds the first reload inside the engine until release is set, keeping the facade
    // in its restarting state.
    control().onReload = [&] {
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::thread first([&] { EXPECT_EQ(facade_.reloadEngine(L"/new/engine"), 0); });
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(facade_.isRestarting());
    // A second reload while the first runs is refused rather than waiting.
    EXPECT_EQ(facade_.reloadEngine(L"/other"), RELOAD_REFUSED);
    release = true;
    first.join();
    EXPECT_FALSE(facade_.isRestarting());
    EXPECT_EQ(control().reloadFolder, L"/new/engine");

    control().onReload = nullptr;
    // A failing reload returns the engine's code unchanged and still clears the restarting state.
    control().reloadResult = 13;
    EXPECT_EQ(facade_.reloadEngine(L"/bad"), 13);
    EXPECT_FALSE(facade_.isRestarting());
}

TEST_F(AVScannerFakeTest, AHeldEngineOutlivesUninitialize) {
    ASSERT_EQ(facade_.initialize(), 1);
    // The shared_ptr keeps the engine object alive after uninitialize drops the facade's own
    // reference.
    std::shared_ptr<QVAPIScanner> held = facade_.scanner();
    facade_.uninitialize();
    EXPECT_EQ(facade_.scanner(), nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->engineReady());
    ScanRecord record;
    int dummy = 0;
    // The held engine is no longer ready, so scanning through it returns 4002. The dummy only
    // supplies a non-null handle.
    EXPECT_EQ(held->scan(reinterpret_cast<QVAPI_INSTANCE>(&dummy), &record, L"/x"), 4002);
}
