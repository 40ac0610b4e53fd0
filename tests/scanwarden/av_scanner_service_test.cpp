// The process-wide scanner facade with the service's own scan manager and quarantine
// manager on the stand-in engine: the quarantine rescan goes through the synchronous
// single-path scan and never acts on what it finds, and the stop ends a running
// folder scan before the engine is released.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/quarantine_ops.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class AVScannerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(WS2S(getScannerPath()) + "/qvapi.dll"))
            GTEST_SKIP() << "the stand-in engine is not staged";
        setSmartDeleteRetryDelay(1);
        _Options& options = _Options::instance();
        options.setConfigFile(S2WS(testsupport::makeTempDir("config") + "/scanwarden.conf"));
        options.setOptionNumeric(L"onaccess", 0);
        options.setOptionNumeric(L"apcmode", 0);
        options.setOptionNumeric(L"telemetry", 0);
        const std::string scanner = testsupport::makeTempDir("scanner");
        fs::copy(WS2S(getScannerPath()), scanner, fs::copy_options::recursive);
        quarantine_ = S2WS(testsupport::makeTempDir("quarantine"));
        data_ = testsupport::makeTempDir("data");

        AVScannerHooks hooks = _AVScanner::serviceHooks();
        hooks.forcedUpdate = [] { return 1u; };
        hooks.securityCenter = nullptr;
        _AVScanner& facade = _AVScanner::instance();
        facade.setHooks(hooks);
        facade.setFolders(S2WS(scanner), S2WS(scanner) + L"/engine", quarantine_);
        ASSERT_EQ(facade.initialize(), 1);
    }

    void TearDown() override { _AVScanner::instance().uninitialize(); }

    std::wstring quarantined(const std::string& name, const std::string& content) {
        testsupport::writeFile(data_ + "/" + name, content);
        const std::wstring path = S2WS(data_ + "/" + name);
        ScanRecord record;
        record.malwareName = L"Test";
        EXPECT_EQ(_Quarantine::instance().moveToQuarantine(path, &record, EngineInfos(), false), 0u);
        return quarantine_ + L"/" + MD5File(path) + L".dat";
    }

    std::wstring quarantine_;
    std::string data_;
};

}  // namespace

TEST_F(AVScannerServiceTest, TheQuarantineRescanOnlyDetects) {
    _Options::instance().setOptionNumeric(L"actionod", 2);
    const std::wstring eicar = quarantined("eicar.com", kEicar);
    const std::wstring clean = quarantined("clean.txt", "nothing to see\n");

    EXPECT_EQ(_Quarantine::instance().rescanEntry(eicar), 1);
    EXPECT_EQ(_Quarantine::instance().rescanEntry(clean), 0);
    // Nothing was acted on: the entry and its index stay, nothing is queued or counted.
    EXPECT_TRUE(fs::exists(WS2S(eicar)));
    EXPECT_TRUE(fs::exists(WS2S(eicar.substr(0, eicar.size() - 4))));
    EXPECT_TRUE(_Quarantine::instance().eraser().pending().empty());
    EXPECT_EQ(_Statistics::getInstance().getCount(DELETED), 0u);

    _Options::instance().setOptionNumeric(L"actionod", 1);
    EXPECT_EQ(_Quarantine::instance().rescanEntry(eicar), 1);
    EXPECT_EQ(_Quarantine::instance().refreshEntryList(), 2);
}

TEST_F(AVScannerServiceTest, StoppingEndsARunningScanBeforeTheEngineGoes) {
    const std::string folder = testsupport::makeTempDir("tree");
    for (int i = 0; i < 200; ++i)
        testsupport::writeFile(folder + "/f" + std::to_string(i), "data " + std::to_string(i));
    _DirectoryScannerManager& manager = _DirectoryScannerManager::instance();
    ASSERT_EQ(manager.startPathScan(S2WS(folder), false), 0u);
    EXPECT_TRUE(manager.isScanRunning());
    std::shared_ptr<QVAPIScanner> engine = _AVScanner::instance().scanner();
    ASSERT_TRUE(engine->engineReady());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_AVScanner::instance().uninitialize(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(manager.isScanRunning());
    EXPECT_FALSE(engine->engineReady());
    EXPECT_EQ(_AVScanner::instance().scanner(), nullptr);
    EXPECT_FALSE(_Quarantine::instance().isRunning());
}
