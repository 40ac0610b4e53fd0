/*
 * Tests the directory scan manager against a fake engine, with the update check wired to a flag
 * the test controls. A start answers 0 when a scan begins, 1 while another scan runs and 2 during
 * an update. The fake counts engines built and released, files scanned, and scans held inside
 * their first file. Several tests hold a scan open so that starts, stops and status reads can race
 * against it. Others start the manager's own thread with a 1 ms step so that it drops finished
 * scans.
 */
#include "scanwarden/directory_scanner_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_od_engine.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/options.h"
#include "support/test_root.h"

using testsupport::makeTempDir;
using testsupport::writeFile;

namespace {

template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ScanManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Five one-byte files, f0 to f4, give path scans a known count. options is declared before
        // hooks, which receives its address. The update check reads the atomic flag, so a test can
        // switch it at any time.
        makeServiceKey();
        engine = std::make_shared<FakeEngineLog>();
        tree = makeTempDir("tree");
        for (int i = 0; i < 5; ++i)
            writeFile(tree + "/f" + std::to_string(i), "x");
        hooks = fakeHooks(engine, &options, S2WS(makeTempDir("logs")));
        hooks.updateInProgress = [this] { return updating.load(); };
    }

    // A manager whose scans wait inside their first file until stopped.
    std::unique_ptr<_DirectoryScannerManager> holdingManager() {
        engine->hold = true;
        return std::make_unique<_DirectoryScannerManager>(hooks);
    }

    _Options options;
    std::shared_ptr<FakeEngineLog> engine;
    std::string tree;
    std::atomic<bool> updating{false};
    DirectoryScanHooks hooks;
};

TEST_F(ScanManagerTest, StartWhileAScanRunsAnswersOneAndLeavesItAlone) {
    // While one scan is held, every kind of start, the synchronous one included, answers 1 and
    // builds no engine. The running scan's info still reports a custom scan.
    auto manager = holdingManager();
    EXPECT_EQ(0u, manager->startPathScan(S2WS(tree), false));
    ASSERT_TRUE(waitFor([&] { return engine->holding.load() == 1; }));
    const int built = engine->factoryCalls;
    EXPECT_EQ(1u, manager->startScan(SCAN_TYPE_FULL, false));
    EXPECT_EQ(1u, manager->startPathScan(S2WS(tree), false));
    std::wstring detection;
    EXPECT_EQ(1u, manager->scanPathSync(L"/x/evil", detection));
    EXPECT_EQ(built, engine->factoryCalls.load());
    EXPECT_TRUE(manager->isScanRunning());
    long long started = 0;
    int type = -1;
    EXPECT_EQ(0, manager->getLastScanInfo(started, type));
    EXPECT_EQ(SCAN_TYPE_CUSTOM, type);
    EXPECT_EQ(1700000000LL, started);
}

TEST_F(ScanManagerTest, StartDuringAnUpdateAnswersTwoAndBuildsNothing) {
    // During an update, every start is refused with 2 before any engine is built, and the
    // remote-trigger counter does not change.
    _DirectoryScannerManager manager(hooks);
    updating = true;
    const uint32_t remote = _Statistics::getInstance().getCount(DIRSCANSREMOTETRIGGERED);
    std::wstring detection;
    EXPECT_EQ(2u, manager.startScan(SCAN_TYPE_QUICK, false));
    EXPECT_EQ(2u, manager.startPathScan(S2WS(tree), true));
    EXPECT_EQ(2u, manager.scanPathSync(L"/x/evil", detection));
    EXPECT_EQ(0, engine->factoryCalls.load());
    EXPECT_EQ(remote, _Statistics::getInstance().getCount(DIRSCANSREMOTETRIGGERED));
}

TEST_F(ScanManagerTest, StopDuringAScanEndsIt) {
    // stopScan answers 1 when it ended a scan and 0 when none was running. After the stop there is
    // no last-scan info, and the held scan got no further than its first file.
    auto manager = holdingManager();
    ASSERT_EQ(0u, manager->startPathScan(S2WS(tree), false));
    ASSERT_TRUE(waitFor([&] { return engine->holding.load() == 1; }));
    EXPECT_EQ(1u, manager->stopScan());
    EXPECT_FALSE(manager->isScanRunning());
    EXPECT_EQ(1u, engine->scannedCount());  // the walk went no further
    long long started = 0;
    int type = -1;
    EXPECT_EQ(-1, manager->getLastScanInfo(started, type));
    EXPECT_EQ(0u, manager->stopScan());
    // A new scan may start at once.
    engine->hold = false;
    EXPECT_EQ(0u, manager->startPathScan(S2WS(tree), false));
}

TEST_F(ScanManagerTest, FinishedScansAreDroppedAndCountedAsRemoteStarts) {
    // Finished scans are released only while the manager's own thread runs; released reaching 1
    // shows that the first scan was dropped. The two starts and the sync scan together raise the
    // remote-trigger counter by exactly two.
    _DirectoryScannerManager manager(hooks);
    manager.setStepTime(std::chrono::milliseconds(1));
    ASSERT_EQ(0, manager.run());
    const uint32_t remote = _Statistics::getInstance().getCount(DIRSCANSREMOTETRIGGERED);
    ASSERT_EQ(0u, manager.startPathScan(S2WS(tree), false));
    ASSERT_TRUE(waitFor([&] { return engine->released.load() == 1; }));  // dropped by the manager
    EXPECT_FALSE(manager.isScanRunning());
    EXPECT_EQ(5u, engine->scannedCount());
    ASSERT_EQ(0u, manager.startScan(SCAN_TYPE_CUSTOM, true));
    std::wstring detection;
    ASSERT_TRUE(waitFor([&] { return !manager.isScanRunning(); }));
    manager.scanPathSync(L"/x/clean", detection);
    EXPECT_EQ(remote + 2, _Statistics::getInstance().getCount(DIRSCANSREMOTETRIGGERED));
    manager.stopAll();
    EXPECT_FALSE(manager.isRunning());
}

TEST_F(ScanManagerTest, SyncScanGivesTheDetectionAndTheResult) {
    // The synchronous scan writes the detection name into the out parameter, clears it for a clean
    // file, and applies no action, so nothing counts as scanned. With the engine not loaded, the
    // call returns nonzero and leaves the detection empty.
    _DirectoryScannerManager manager(hooks);
    std::wstring detection = L"stale";
    EXPECT_EQ(0u, manager.scanPathSync(L"/q/evil.tmp", detection));
    EXPECT_EQ(L"Eicar-Test-Signature", detection);
    EXPECT_EQ(0u, manager.scanPathSync(L"/q/clean.tmp", detection));
    EXPECT_TRUE(detection.empty());
    EXPECT_EQ(0u, engine->scannedCount());  // no action was applied

    engine->state = OnDemandEngine::State::NotLoaded;
    EXPECT_EQ(4121u, manager.scanPathSync(L"/q/evil.tmp", detection));
    EXPECT_TRUE(detection.empty());
}

TEST_F(ScanManagerTest, AStoppedSyncScanNeverReadsAsClean) {
    // A sync scan held in its file counts as the running scan for stopScan. Once stopped, it must
    // return nonzero with no detection, so a caller cannot take it for a clean result.
    auto manager = holdingManager();
    std::wstring detection;
    unsigned int result = 0;
    std::thread sync([&] { result = manager->scanPathSync(L"/q/evil.tmp", detection); });
    ASSERT_TRUE(waitFor([&] { return engine->holding.load() == 1; }));
    EXPECT_EQ(1u, manager->stopScan());
    sync.join();
    EXPECT_NE(0u, result);
    EXPECT_TRUE(detection.empty());
}

TEST_F(ScanManagerTest, ConcurrentStartsLetExactlyOneScanRun) {
    // Eight threads start at once, and exactly one gets 0, with a single engine built. The busy
    // check and the start therefore cannot interleave between callers.
    auto manager = holdingManager();
    std::atomic<int> started{0};
    std::vector<std::thread> listeners;
    for (int i = 0; i < 8; ++i)
        listeners.emplace_back([&] {
            if (manager->startPathScan(S2WS(tree), false) == 0)
                ++started;
        });
    for (auto& t : listeners)
        t.join();
    EXPECT_EQ(1, started.load());
    EXPECT_EQ(1, engine->factoryCalls.load());
}

TEST_F(ScanManagerTest, StatusAndStopRaceWithStartsWithoutTouchingFreedScans) {
    // A reader and a stopper loop against 200 starts while the manager thread drops finished
    // scans. Only the final state is asserted, so the test mainly shows that these calls
    // interleave without crashing.
    _DirectoryScannerManager manager(hooks);
    manager.setStepTime(std::chrono::milliseconds(1));
    ASSERT_EQ(0, manager.run());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        long long started;
        int type;
        while (!done) {
            manager.getLastScanInfo(started, type);
            manager.isScanRunning();
        }
    });
    std::thread stopper([&] {
        while (!done) {
            manager.stopScan();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i)
        manager.startPathScan(S2WS(tree), false);
    done = true;
    reader.join();
    stopper.join();
    manager.stopAll();
    EXPECT_FALSE(manager.isScanRunning());
}

TEST_F(ScanManagerTest, StopAllEndsTheRunningScanAndWaits) {
    // stopAll ends the held scan and returns only after it has let go of the engine. Destroying
    // the manager then leaves every engine created also released.
    auto manager = holdingManager();
    ASSERT_EQ(0u, manager->startPathScan(S2WS(tree), false));
    ASSERT_TRUE(waitFor([&] { return engine->holding.load() == 1; }));
    manager->stopAll();
    EXPECT_FALSE(manager->isScanRunning());
    EXPECT_EQ(0, engine->holding.load());
    manager.reset();
    EXPECT_EQ(engine->created.load(), engine->released.load());
}

}  // namespace
