// The dispatcher over loopback with real components behind it: the on-demand scan
// manager (on a fake engine) and the quarantine manager on its folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../ondemand/fake_od_engine.h"
#include "fake_targets.h"
#include "kitbase/core/base64.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/roots.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/protocol_client.h"
#include "scanwarden/command_thread.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/status_texts.h"
#include "support/test_root.h"

using namespace std::chrono_literals;

namespace {

// Polls up to 1000 times with 10 ms sleeps, about ten seconds, which leaves time for the real scan
// manager to react.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class RealComponents : public ::testing::Test {
protected:
    // The scan and quarantine targets are wired to real components, while every other target and
    // source stays with the fake. Because hold is set on the engine, a started scan stays running
    // until it is stopped.
    void SetUp() override {
        makeServiceKey();
        engine = std::make_shared<FakeEngineLog>();
        engine->hold = true;  // scans wait in their first file until stopped
        manager = std::make_unique<_DirectoryScannerManager>(
            fakeHooks(engine, &options, S2WS(testsupport::makeTempDir("logs"))));
        // The quarantine's time hook always returns the same fixed value.
        quarantine =
            std::make_unique<_Quarantine>(QuarantineHooks{[] { return int64_t{1765500000}; }, nullptr});
        folder = WS2S(getQuarantineFolder());
        kitbase::ensureFolder(folder);
        quarantine->setQuarantineFolder(getQuarantineFolder());

        CommandTargets targets = fake.targets();
        targets.startScan = [this](int type, bool scheduled) { return manager->startScan(type, scheduled); };
        targets.startPathScan = [this](const std::wstring& f, bool scheduled) {
            return manager->startPathScan(f, scheduled);
        };
        targets.stopScan = [this] { return manager->stopScan(); };
        targets.deleteEntry = [this](const std::wstring& path) { return quarantine->deleteEntry(path); };
        targets.answerEntryList = [this](std::string& answer, bool json) {
            quarantine->answerEntryList(answer, json);
        };
        targets.answerEntryInfo = [this](const std::wstring& request, std::string& answer, bool json) {
            quarantine->answerEntryInfo(request, answer, json);
        };
        StatusSources sources = fake.sources();
        // getLastScanInfo fills a long long, which is copied into the int64_t the source must
        // return.
        sources.runningScan = [this](int64_t& started, int& type) {
            long long start = 0;
            const int result = manager->getLastScanInfo(start, type);
            started = start;
            return result;
        };
        sources.quarantineCount = nullptr;  // counted in the folder
        setStatusSources(sources);

        // The listener is started only after the targets are complete, and the client is built
        // once it listens on its chosen port.
        handler = std::make_unique<CommandThread>(targets);
        listener = std::make_unique<DispatcherThread>(handler.get(), L"127.0.0.1", 0);
        listener->setPause(0ms);
        listener->run();
        ASSERT_TRUE(waitFor([&] { return listener->isListening(); }));
        client = std::make_unique<ProtocolClient>(L"test", L"127.0.0.1", listener->boundPort());
    }
    void TearDown() override {
        // The listener is stopped first so no new command arrives. Then hold is released so a held
        // scan can finish before stopAll().
        listener->stop();
        engine->hold = false;
        manager->stopAll();
        resetStatusSources();
    }

    std::string ask(const std::string& request) {
        std::wstring answer;
        EXPECT_EQ(client->genericCommand(request, answer), 0u) << request;
        return WS2S(answer);
    }

    FakeTargets fake;
    _Options options;
    std::shared_ptr<FakeEngineLog> engine;
    std::unique_ptr<_DirectoryScannerManager> manager;
    std::unique_ptr<_Quarantine> quarantine;
    std::string folder;
    std::unique_ptr<CommandThread> handler;
    std::unique_ptr<DispatcherThread> listener;
    std::unique_ptr<ProtocolClient> client;
};

}  // namespace

TEST_F(RealComponents, ScanStartsReportsItselfAndStops) {
    const std::string tree = testsupport::makeTempDir("tree");
    testsupport::writeFile(tree + "/a.txt", "a");
    // Before any scan, the status is empty and STOP-SCAN finds nothing to stop.
    EXPECT_EQ(ask("GETSCANSTATUS"), "SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:");
    EXPECT_EQ(ask("STOP-SCAN"), "ERR:NO_SCAN_RUNNING");

    EXPECT_EQ(ask("SCAN-FOLDER " + Base64::encode(tree)), "OK");
    // Waits until the engine holds the first file, so the scan is surely running before its status
    // is checked.
    ASSERT_TRUE(waitFor([&] { return engine->holding.load() > 0; }));
    EXPECT_EQ(ask("GETSCANSTATUS"), "SCAN TYPE:SCAN CUSTOM\nSTARTED AT:1700000000");
    // A second scan is refused while the first is held, and GETALLINFOS carries the same status
    // lines.
    EXPECT_EQ(ask("SCAN-QUICK"), "ERR:SCAN_IN_PROGRESS");
    EXPECT_NE(Base64::decode(ask("GETALLINFOS")).find("\nSCAN TYPE:SCAN CUSTOM\nSTARTED AT:1700000000\n"),
              std::string::npos);

    EXPECT_EQ(ask("STOP-SCAN"), "OK");
    // The stop is waited out before the status is read again. The engine saw exactly the one file
    // in the tree.
    ASSERT_TRUE(waitFor([&] { return !manager->isScanRunning(); }));
    EXPECT_EQ(ask("GETSCANSTATUS"), "SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:");
    EXPECT_EQ(engine->scannedSet(), std::set<std::wstring>{S2WS(tree + "/a.txt")});
}

TEST_F(RealComponents, QuarantineEntriesAreListedCountedAndDeletedByName) {
    // An empty quarantine is answered with ERR:NO_FILES_FOUND.
    EXPECT_EQ(ask("GETQUALIST"), "ERR:NO_FILES_FOUND");
    const std::string source = testsupport::makeTempDir("detected") + "/evil.exe";
    testsupport::writeFile(source, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
    ScanRecord record;
    initScanRecord(record);
    record.malwareName = L"Eicar-Test-Signature";
    // Moving the file in creates exactly one .dat entry, whose name the later requests use.
    ASSERT_EQ(quarantine->moveToQuarantine(S2WS(source), &record, EngineInfos(), false), 0u);
    std::vector<std::wstring> entries;
    ASSERT_EQ(listFiles(getQuarantineFolder(), L"*.dat", entries, false), 1);
    const std::string entry = WS2S(entries[0]);

    // The list is the Base64 of the single entry name. QUACNT comes from counting the folder, so
    // it reads 1.
    EXPECT_EQ(Base64::decode(ask("GETQUALIST")), entry);
    EXPECT_NE(Base64::decode(ask("GETALLINFOS")).find("\nQUACNT:1\n"), std::string::npos);
    EXPECT_NE(Base64::decode(ask("GETQUAINFO " + entry)).find("Eicar-Test-Signature"), std::string::npos);
    // A path outside the folder is refused before the manager sees it.
    testsupport::writeFile(folder + "/../outside.dat", "x");
    EXPECT_EQ(ask("QUADELETE ../outside.dat"), "ERR:NO_FILES_FOUND");
    EXPECT_TRUE(fileExists(S2WS(folder + "/../outside.dat")));

    // Deleting by name removes the entry. A second delete of it is not found, and the count drops
    // to 0.
    EXPECT_EQ(ask("QUADELETE " + entry), "OK");
    EXPECT_EQ(ask("GETQUALIST"), "ERR:NO_FILES_FOUND");
    EXPECT_EQ(ask("QUADELETE " + entry), "ERR:NO_FILES_FOUND");
    EXPECT_NE(Base64::decode(ask("GETALLINFOS")).find("\nQUACNT:0\n"), std::string::npos);
}
