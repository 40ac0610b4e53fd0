// On-demand scans of the service against the stand-in engine of the staged program
// tree, brought up through the scanner facade: single paths, folder scans with their
// logs, counters and stamps, and a stop in the middle of a folder scan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_od_engine.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/scan_scheduler_manager.h"
#include "scanwarden/update.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The content of the file that the tests expect the staged engine to report as a detection.
const char* const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Polls every 5 ms until the predicate holds or the limit, 20 seconds by default, has passed. The
// result says whether the predicate held.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class StandinScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests are skipped rather than failed when the engine library is not present under the
        // scanner path.
        if (!fs::exists(WS2S(getScannerPath()) + "/qvapi.dll"))
            GTEST_SKIP() << "the stand-in engine is not staged";
        makeServiceKey();
        fs::create_directories(WS2S(getLogFolder()));
        _Options& options = _Options::instance();
        options.setOptionNumeric(L"onaccess", 0);
        options.setOptionNumeric(L"apcmode", 0);
        // On-access and apcmode are off, and detections only count as allowed. An interval of 0
        // keeps the service's own scheduler from starting scans during a test.
        options.setOptionNumeric(L"actionod", 0);  // detections are only counted
        options.setOptionNumeric(L"scheduledscaninterval", 0);
        const std::string scanner = makeTempDir("scanner");
        // The facade is pointed at a private copy of the staged tree in a temporary folder.
        fs::copy(WS2S(getScannerPath()), scanner, fs::copy_options::recursive);
        AVScannerHooks hooks = _AVScanner::serviceHooks();
        // The update hook reports 1 and the security-center hook does nothing, so initialize does
        // not depend on either.
        hooks.forcedUpdate = [] { return 1u; };
        hooks.securityCenter = [](WSC_SECURITY_PRODUCT_STATE, int) {};
        _AVScanner& facade = _AVScanner::instance();
        facade.setHooks(hooks);
        facade.setFolders(S2WS(scanner), S2WS(scanner + "/engine"), S2WS(makeTempDir("quarantine")));
        // initialize returns 1 on success, and the scan manager must be running afterwards.
        ASSERT_EQ(1, facade.initialize());
        ASSERT_TRUE(_DirectoryScannerManager::instance().isRunning());
        tree = makeTempDir("tree");
    }

    void TearDown() override {
        _AVScanner::instance().uninitialize();
        // Uninitializing the facade must also stop the scan manager.
        EXPECT_FALSE(_DirectoryScannerManager::instance().isRunning());
    }

    std::string newestScanLog() {
        // Keeps the last matching entry the listing yields, skipping the names that contain
        // _alerts.
        std::string newest;
        for (const auto& e : fs::directory_iterator(WS2S(getLogFolder())))
            if (e.path().filename().string().find("OnDemand-Scan-") != std::string::npos &&
                e.path().string().find("_alerts") == std::string::npos)
                newest = e.path().string();
        return newest;
    }

    std::string tree;
};

TEST_F(StandinScanTest, SinglePathScanNamesTheDetectionAndLeavesTheFile) {
    writeFile(tree + "/eicar.com", kEicar);
    writeFile(tree + "/clean.txt", "nothing to see here\n");
    const uint32_t allowed = _Statistics::getInstance().getCount(FILES_ALLOWED);
    std::wstring detection;
    // The call returns once the scan is done and fills in the detection name; a clean file leaves
    // it empty.
    EXPECT_EQ(0u, _DirectoryScannerManager::instance().scanPathSync(S2WS(tree + "/eicar.com"), detection));
    EXPECT_FALSE(detection.empty());
    EXPECT_EQ(0u, _DirectoryScannerManager::instance().scanPathSync(S2WS(tree + "/clean.txt"), detection));
    EXPECT_TRUE(detection.empty());
    EXPECT_TRUE(fs::exists(tree + "/eicar.com"));
    // With actionod at 0 a single-path scan acts on nothing: the file stays and FILES_ALLOWED does
    // not grow.
    EXPECT_EQ(allowed, _Statistics::getInstance().getCount(FILES_ALLOWED));  // no action taken
}

TEST_F(StandinScanTest, FolderScanFindsTheDetectionAndWritesLogAndStamp) {
    writeFile(tree + "/eicar.com", kEicar);
    fs::create_directories(tree + "/sub");
    writeFile(tree + "/sub/clean.txt", "nothing to see here\n");
    const uint32_t allowed = _Statistics::getInstance().getCount(FILES_ALLOWED);
    _DirectoryScannerManager& manager = _DirectoryScannerManager::instance();
    // startPathScan returns 0 at once while the scan runs on its own, so the test waits until it
    // has ended.
    ASSERT_EQ(0u, manager.startPathScan(S2WS(tree), false));
    ASSERT_TRUE(waitFor([&] { return !manager.isScanRunning(); }));
    // The one detection in the tree counts as allowed, because actionod is 0.
    EXPECT_EQ(allowed + 1, _Statistics::getInstance().getCount(FILES_ALLOWED));
    EXPECT_GT(getIRegValue(L"LastCustomScan"), 0);
    const std::string log = readFile(newestScanLog());
    EXPECT_NE(std::string::npos, log.find("Files scanned: 2\n"));
    EXPECT_NE(std::string::npos, log.find("Detected file is ignored: '" + tree + "/eicar.com'"));
    // A folder scan does not change the shared scanmode option.
    EXPECT_EQ(L"SMART", _Options::instance().getOptionString(L"scanmode"));
}

TEST_F(StandinScanTest, StopEndsAFolderScanAndTheFacadeWaitsForIt) {
    // Enough files that the scan is meant to be still running when it is stopped 300 ms later.
    for (int i = 0; i < 100; ++i)
        writeFile(tree + "/file" + std::to_string(i), "plain\n");
    _DirectoryScannerManager& manager = _DirectoryScannerManager::instance();
    ASSERT_EQ(0u, manager.startPathScan(S2WS(tree), false));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long started = 0;
    int type = -1;
    // getLastScanInfo returns 0 and reports the custom type of the scan that is running.
    EXPECT_EQ(0, manager.getLastScanInfo(started, type));
    EXPECT_EQ(SCAN_TYPE_CUSTOM, type);
    // The update thread refuses to start meanwhile.
    EXPECT_EQ(4116u, Update::instance().triggerUpdate());
    // stopScan returns 1 and waits for the scan to end, so isScanRunning is already false right
    // after it.
    EXPECT_EQ(1u, manager.stopScan());
    EXPECT_FALSE(manager.isScanRunning());
    EXPECT_NE(std::string::npos, readFile(newestScanLog()).find("was aborted due to external signal"));

    // A scan running when the service stops is ended before the engine goes.
    ASSERT_EQ(0u, manager.startPathScan(S2WS(tree), false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Uninitializing the facade ends a running scan before it returns.
    _AVScanner::instance().uninitialize();
    EXPECT_FALSE(manager.isScanRunning());
}

TEST_F(StandinScanTest, ScheduledScanFiresAtItsMinuteWithItsOwnLog) {
    writeFile(tree + "/eicar.com", kEicar);
    _Options options;
    options.setOptionNumeric(L"scheduledscantype", SCAN_TYPE_CUSTOM);
    options.setOptionString(L"scheduledscantime", L"3:30");
    options.setOptionNumeric(L"scheduledscaninterval", 1);
    options.setOptionString(L"scheduledscanpath", S2WS(tree));
    std::atomic<int> readings{0};
    ScanSchedulerHooks hooks = ScanSchedulerHooks::service();
    hooks.options = &options;
    hooks.localNow = [&] {
        std::tm t{};
        // struct tm offsets: years from 1900 and months from 0.
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 12;
        t.tm_hour = 3;
        // The first reading, at the scheduler's start, is 3:29 and every later one is 3:31, so
        // 3:30 falls between two checks and fires once.
        t.tm_min = readings++ == 0 ? 29 : 31;  // the check after the start is late
        return t;
    };
    _ScanSchedulerManager scheduler(hooks);
    scheduler.setStepTime(std::chrono::milliseconds(1));
    scheduler.setWaits(1, 1, 1);
    ASSERT_EQ(0, scheduler.run());
    // The stamp shows the scan started and ran through; the manager going idle shows it has
    // finished writing its log.
    ASSERT_TRUE(waitFor([&] {
        return getIRegValue(L"LastCustomScan") > 0 && !_DirectoryScannerManager::instance().isScanRunning();
    }));
    scheduler.stop();
    const std::string log = newestScanLog();
    EXPECT_EQ(0u, fs::path(log).filename().string().find("Scheduled-OnDemand-Scan-"));
    EXPECT_NE(std::string::npos, readFile(log).find("Detected file is ignored"));
}

}  // namespace
