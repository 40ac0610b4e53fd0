// The service object in this process: its start builds every component on a copy of
// the staged program, its stop takes them down again.
#include "scanwarden/av_service.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/event_log.h"
#include "kitbase/platform/pending_renames.h"
#include "kitbase/platform/registry_store.h"
#include "kitbase/services/command_thread_base.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/heartbeat.h"
#include "scanwarden/log_cleaner.h"
#include "scanwarden/options.h"
#include "scanwarden/qvapi_interface.h"
#include "scanwarden/update.h"
#include "staged_program.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

// Carries the code the service would have ended the process with, so a test can catch the exit as
// an exception and check that code, such as 1 for a refused second instance.
struct ProcessEnded : std::runtime_error {
    explicit ProcessEnded(int code) : std::runtime_error("ended"), code(code) {}
    int code;
};

// Installed as the service's process exit in SetUp, so an exit throws ProcessEnded and the test
// binary keeps running; it always throws, so [[noreturn]] holds.
[[noreturn]] void throwingExit(int code) {
    throw ProcessEnded(code);
}

// Creates the service's key at getServiceRegPath in the machine store before each test; the result
// code and the key handle are not kept.
void makeServiceKey() {
    kitbase::RegistryKey key;
    kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, key);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets a freshly staged program with on-access off, tracing at debug level into the
// program's log file, the service key, and process exits turned into exceptions. TearDown puts the
// hooks back.
class ServiceObject : public ::testing::Test {
protected:
    void SetUp() override {
        // A do-nothing writer takes the syslog messages, so event log output goes nowhere during
        // the test.
        kitbase::EventSource::setSyslogWriter([](int, const std::string&, const std::string&) {});
        program_ = servicetest::stageProgram(testsupport::testRoot() + "/installed", {"onaccess=0"});
        setWorkingPath(S2WS(program_.folder));
        inittrace(getLogFile(L""), TRACE_DEBUG, false, false);
        makeServiceKey();
        // setProcessExit is called on the class, not on an object, so it covers every service
        // object, including ones the test makes later.
        CAVService::setProcessExit(&throwingExit);
    }
    void TearDown() override {
        // The exit hook and the work-item launcher are set on the class, so they are reset here;
        // otherwise a test's replacement would stay in force for the tests after it.
        CAVService::setProcessExit(nullptr);
        CAVService::setWorkItemLauncher({});
        kitbase::EventSource::setSyslogWriter(nullptr);
    }

    void configure(const std::vector<std::string>& extra) { servicetest::writeConfig(program_, extra); }
    // Reads the whole log file on each call, so text written after an earlier read is included.
    static std::string log() { return testsupport::readFile(WS2S(getLogFile(L""))); }
    // The engine is checked once, after the set-up has finished; if the wait times out, && skips
    // the check and the result is false.
    static bool engineReady(CAVService& service) {
        return servicetest::waitFor([&] { return service.isScannerSetupDone(); }, 20000) &&
               _AVScanner::instance().isEngineLoaded();
    }
    // Sends one command to the local port and returns the answer narrowed to a std::string. The
    // scrambled client is keyed with the MD5 text of CommandThreadBase::MYTOKEN and is meant for
    // the scrambled port.
    static std::string ask(int port, const std::string& command, bool scrambled) {
        std::unique_ptr<ProtocolClient> client;
        if (scrambled)
            client = std::make_unique<ProtocolClientEnc>(MD5Text(CommandThreadBase::MYTOKEN), L"test",
                                                         L"127.0.0.1", port);
        else
            client = std::make_unique<ProtocolClient>(L"test", L"127.0.0.1", port);
        std::wstring answer;
        client->genericCommand(command, answer);
        return WS2S(answer);
    }

    servicetest::StagedProgram program_;
};

}  // namespace

// A path of up to sixteen characters stays whole, folders included ("/x/a.exe"). A longer one is
// cut to its file name ("/srv/share/tool.exe" becomes "tool.exe"). A file name that is still too
// long keeps its first 7 and last 7 characters around "..": "abcdefghijklmnopq.exe" becomes
// "abcdefg" + ".." + "opq.exe", which is 16 characters.
TEST(ServiceTexts, DisplayPathsAreShortenedToSixteenCharacters) {
    struct Case {
        const wchar_t* path;
        const wchar_t* shown;
    } cases[] = {
        {L"/x/a.exe", L"/x/a.exe"},
        {L"/srv/share/tool.exe", L"tool.exe"},
        {L"/data/abcdefghijklmnopq.exe", L"abcdefg..opq.exe"},
        {L"/a/b/c/d/e/f/g/h/x.bin", L"x.bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CAVService::shortenPathForDisplay(c.path), c.shown) << c.path;
}

// Only %s or %ls conversions count, and %% is a literal percent sign. Three or five of them fail.
// Any other conversion (%d, %n) fails, as do a trailing lone "%" and the empty text.
TEST(ServiceTexts, OnlyTemplatesWithExactlyFourTextConversionsAreUsed) {
    struct Case {
        const wchar_t* text;
        bool usable;
    } cases[] = {
        {L"Malware found in %ls: %ls (%ls). %ls", true},
        {L"%s%s%s%s", true},
        {L"100%% sure: %ls %ls %ls %ls", true},
        {L"%ls %ls %ls", false},
        {L"%ls %ls %ls %ls %ls", false},
        {L"%ls %ls %ls %ls %d", false},
        {L"%n%ls %ls %ls %ls", false},
        {L"%ls %ls %ls %ls %", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CAVService::isUsableNotificationTemplate(c.text), c.usable) << WS2S(c.text);
}

// These options are set on the shared _Options instance. With both on, notify stores its text as
// given and notifyUpdate stores it inside angle brackets.
TEST(ServiceTexts, NotificationsFollowTheirOptions) {
    CAVService service(L"TestService");
    _Options& options = _Options::instance();
    options.setOptionNumeric(L"allownotifications", 1);
    options.setOptionNumeric(L"notifyoadetection", 1);
    service.notify(L"first");
    EXPECT_EQ(service.lastNotification(), L"first");
    service.notifyUpdate(L"updated");
    EXPECT_EQ(service.lastNotification(), L"<updated>");
    // Kind 2 or action 5 make no notification.
    service.notifyOnAccessDetection(2, L"/x", L"Eicar", L"virus", 0);
    service.notifyOnAccessDetection(0, L"/x", L"Eicar", L"virus", 5);
    EXPECT_EQ(service.lastNotification(), L"<updated>");
    // A file name with conversions in it is shown as it is.
    service.notifyOnAccessDetection(0, L"/tmp/a%n%s.exe", L"Eicar-Test-Signature", L"virus", 3);
    const std::wstring text = service.lastNotification();
    // An on-access detection message starts with "(" and holds the file name literally. The "%n%s"
    // in that name is not used as a conversion.
    EXPECT_EQ(text.front(), L'(');
    EXPECT_NE(text.find(L"a%n%s.exe"), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"Eicar-Test-Signature"), std::wstring::npos) << text;
    // Suppressed notifications leave the last one as it is.
    options.setOptionNumeric(L"allownotifications", 0);
    service.notify(L"suppressed");
    EXPECT_EQ(service.lastNotification(), text);
}

// One thread keeps swapping the stored text between 300 'a' and 7 'b' while this thread reads.
// Each copy must be empty (before the first write) or exactly one of the two texts, never a mix of
// both.
TEST(ServiceTexts, TheLastNotificationIsReadAsACopyWhileItChanges) {
    CAVService service(L"TestService");
    _Options::instance().setOptionNumeric(L"allownotifications", 1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            service.notify(i % 2 ? std::wstring(300, L'a') : std::wstring(7, L'b'));
        done = true;
    });
    // Reads until the writer has finished all 2000 writes; the ASSERT ends the test at the first
    // torn copy.
    while (!done) {
        const std::wstring seen = service.lastNotification();
        ASSERT_TRUE(seen.empty() || seen == std::wstring(300, L'a') || seen == std::wstring(7, L'b'));
    }
    writer.join();
}

TEST_F(ServiceObject, StartBuildsEveryComponentAndStopTakesThemDownWithTheCountsWritten) {
    // The heartbeat option is on, so the start builds a heartbeat component, which is checked
    // below.
    configure({"onaccess=0", "heartbeat=1", "heartbeatinterval=3600", "loglevel=5"});
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    ASSERT_NE(service.plainDispatcher(), nullptr);
    ASSERT_NE(service.scrambledDispatcher(), nullptr);
    // The dispatchers start listening on their own threads, so the test waits for them rather than
    // checking at once.
    EXPECT_TRUE(servicetest::waitFor([&] {
        return service.plainDispatcher()->isListening() && service.scrambledDispatcher()->isListening();
    }));
    EXPECT_EQ(service.plainDispatcher()->boundPort(), program_.port);
    EXPECT_EQ(service.scrambledDispatcher()->boundPort(), program_.encPort);
    // Each port is pinged with its matching client kind: the plain port with the plain client, the
    // scrambled port with the scrambled one.
    EXPECT_EQ(ask(program_.port, CMD_PING, false), CMD_PONG);
    EXPECT_EQ(ask(program_.encPort, CMD_PING, true), CMD_PONG);
    ASSERT_NE(service.heartbeat(), nullptr);
    EXPECT_TRUE(service.heartbeat()->isRunning());
    ASSERT_NE(service.logCleaner(), nullptr);
    EXPECT_TRUE(service.logCleaner()->isRunning());
    ASSERT_NE(service.traySupervisor(), nullptr);
    EXPECT_TRUE(Update::instance().isRunning());
    // ASSERT, because the checks after the stop expect an engine that the stop has released.
    ASSERT_TRUE(engineReady(service));

    // After the stop this counter reads 0 in memory, and the log reports the statistics as
    // committed.
    _Statistics::getInstance().inc(UPDATESREMOTETRIGGERED);
    service.OnStop();
    EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
    EXPECT_FALSE(service.plainDispatcher()->isListening());
    EXPECT_FALSE(service.scrambledDispatcher()->isListening());
    EXPECT_FALSE(service.heartbeat()->isRunning());
    EXPECT_FALSE(service.logCleaner()->isRunning());
    EXPECT_FALSE(Update::instance().isRunning());
    EXPECT_EQ(_Statistics::getInstance().getCount(UPDATESREMOTETRIGGERED), 0u);
    // No engine call after the scanner went: an engine reload of the update is refused.
    EXPECT_EQ(_AVScanner::instance().reloadEngine(getEnginePath()), RELOAD_REFUSED);

    // The log must show, in order, the start, the initialization, the uninitialization and then
    // the stop.
    const std::string text = log();
    const size_t started = text.find("TestService Started");
    const size_t ready = text.find("Antivirus Service initialization complete");
    const size_t stopped = text.find("TestService Stopped");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(ready, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    // If the uninitialization line is missing, find returns npos, the largest size_t, so this
    // comparison fails as well.
    EXPECT_LT(text.find("Antivirus Service uninitialization complete"), stopped);
    EXPECT_TRUE(contains(text, "Statistics have been commited")) << text;
    EXPECT_TRUE(fs::exists(WS2S(getStatsDB())));
}

TEST_F(ServiceObject, WithoutAntimalwareHeartbeatOrTrayTheChannelStillAnswers) {
    configure({"enable_antimalware=0", "heartbeat=0"});
    kitbase::RegistryKey key;
    auto& store = kitbase::RegistryStore::machine();
    // With InstallationType set to "Server" in this key, the start builds no tray supervisor, as
    // the null check and the log line below confirm.
    ASSERT_EQ(store.createKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(store.setString(key, L"InstallationType", L"Server"), 0u);
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    EXPECT_EQ(service.heartbeat(), nullptr);
    EXPECT_EQ(service.traySupervisor(), nullptr);
    // The scanner set-up still reports done even though antimalware is off, and no engine is
    // loaded.
    ASSERT_TRUE(servicetest::waitFor([&] { return service.isScannerSetupDone(); }));
    ASSERT_TRUE(servicetest::waitFor([&] { return service.plainDispatcher()->isListening(); }));
    EXPECT_EQ(ask(program_.port, CMD_PING, false), CMD_PONG);
    EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
    service.OnStop();
    const std::string text = log();
    const std::string warning = "Antimalware is deactivate in the configuration file (option 'antimalware').";
    // find equals rfind, so the warning appears at most once; the next check makes it exactly
    // once.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
    EXPECT_NE(text.find(warning), std::string::npos);
    EXPECT_TRUE(contains(text, "No Systray supervision is attempted"));
}

TEST_F(ServiceObject, AStopRightAfterTheStartLeavesTheEngineDown) {
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    // The engine is still coming up: the stop waits for it, then releases it.
    service.OnStop();
    EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
    // Waits 1.5 s so that a set-up finishing late would have had time to load the engine; it must
    // still be down.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
}

TEST_F(ServiceObject, ASetUpStillWaitingWhenTheStopGivesUpBringsNoEngineUp) {
    // The set-up item gets its thread only after the stop has given up waiting.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    // The launcher fills the given thread slot and returns true for success. The thread it starts
    // blocks until release is set, so the set-up work cannot begin before the stop.
    CAVService::setWorkItemLauncher([&](std::thread& slot, std::function<void()> work) {
        // The lock, the condition variable and the flag are captured by reference; they outlive
        // the thread because the service, which the thread's work belongs to, is destroyed inside
        // the inner block.
        slot = std::thread([&, work] {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return release; });
            guard.unlock();
            work();
        });
        return true;
    });
    {
        CAVService service(L"TestService");
        // A 100 ms set-up wait makes the stop give up on the blocked set-up almost at once.
        service.setSetupWait(std::chrono::milliseconds(100));
        service.OnStart(0, nullptr);
        service.OnStop();
        {
            // The flag is set under the lock before notify_all, so the waiting thread cannot miss
            // the change.
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        changed.notify_all();
        EXPECT_TRUE(servicetest::waitFor([&] { return service.isScannerSetupDone(); }));
        // The set-up ran to its end after the stop, yet it loaded no engine.
        EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
    }
    // After the service object has been destroyed at the end of the block, the engine is still not
    // loaded.
    EXPECT_FALSE(_AVScanner::instance().isEngineLoaded());
    EXPECT_TRUE(contains(log(), "The scanner set-up is still running")) << log();
}

TEST_F(ServiceObject, AFailedStartHasJoinedTheSecurityCenterRegistration) {
    // Every launch fails: the last error is set to 8 and false is returned. The start then throws
    // that error code as an unsigned long.
    CAVService::setWorkItemLauncher([](std::thread&, std::function<void()>) {
        SetLastError(8);
        return false;
    });
    CAVService service(L"TestService");
    try {
        service.OnStart(0, nullptr);
        ADD_FAILURE() << "the start went on";
    } catch (unsigned long code) {
        EXPECT_EQ(code, 8u);
    }
    // The registration has run to its end before the start gave up.
    const std::string text = log();
    // Either registration outcome is accepted; all that matters is that the registration finished
    // and left its line in the log.
    EXPECT_TRUE(contains(text, "Registration is successfull") || contains(text, "Cannot register")) << text;
    // A later start replaces the joined thread.
    CAVService::setWorkItemLauncher({});
    configure({"enable_antimalware=0"});
    service.OnStart(0, nullptr);
    service.OnStop();
}

TEST_F(ServiceObject, AReloadInsideTheProcessPassesTheSingleInstanceCheck) {
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    ASSERT_TRUE(engineReady(service));
    // The reload runs inside this process and must not trip its own single-instance check;
    // afterwards the engine, the plain port and the update thread are all up again.
    EXPECT_NO_THROW(service.OnReload());
    ASSERT_TRUE(engineReady(service));
    ASSERT_TRUE(servicetest::waitFor([&] { return service.plainDispatcher()->isListening(); }));
    EXPECT_EQ(ask(program_.port, CMD_PING, false), CMD_PONG);
    EXPECT_TRUE(Update::instance().isRunning());
    service.OnStop();
    // Another service object of this process is a second instance.
    CAVService other(L"TestService");
    try {
        other.OnStart(0, nullptr);
        ADD_FAILURE() << "a second instance started";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 1);
    }
    EXPECT_TRUE(contains(log(), "Another instance is running. Exiting"));
}

TEST_F(ServiceObject, TheStartAppliesPlannedRenamesAndDropsAStaleSyncMark) {
    configure({"enable_antimalware=0"});
    const std::string from = testsupport::makeTempDir("renames") + "/a.detected.tmp";
    testsupport::writeFile(from, "x");
    // The rename is planned before the start. The start is expected to carry it out and to reset
    // WSCSync from 1 to -1.
    ASSERT_EQ(kitbase::addPendingRename(S2WS(from), S2WS(from + ".moved")), 0u);
    ASSERT_EQ(setIRegValue(L"WSCSync", 1), 0);
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    EXPECT_TRUE(fs::exists(from + ".moved"));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(getIRegValue(L"WSCSync"), -1);
    service.OnStop();
}

TEST_F(ServiceObject, APendingSetupThatFailsItsSignatureIsDeletedAndTheStartGoesOn) {
    configure({"enable_antimalware=0"});
    const std::string folder = testsupport::makeTempDir("setup dir");
    const std::string setup = folder + "/setup.exe";
    testsupport::writeFile(setup, "not a signed program");
    // A quoted path with a blank: only that file goes, not what the value's first word names.
    const std::string firstWord = folder.substr(0, folder.find(' '));
    testsupport::writeFile(firstWord, "other");
    ASSERT_EQ(setSRegValue(L"AVPendingSetup", L"\"" + S2WS(setup) + L"\" /VERYSILENT"), 0);
    ASSERT_EQ(setSRegValue(L"AVPendingSetupType", L"update"), 0);
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    // Only setup.exe is deleted; its folder and the decoy stay, and both registry values are
    // emptied.
    EXPECT_FALSE(fs::exists(setup));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(firstWord));
    EXPECT_EQ(getSRegValue(L"AVPendingSetup"), L"");
    EXPECT_EQ(getSRegValue(L"AVPendingSetupType"), L"");
    service.OnStop();
}

TEST_F(ServiceObject, AnInjectedOpenOfTheTestFileIsDeniedAndTheFileQuarantined) {
    // Real opens are watched per mounted file system: the demo folder gets its own.
    const bool mounted = geteuid() == 0 && mount("svctest", program_.demo.c_str(), "tmpfs",
                                                 MS_NOSUID | MS_NODEV, "size=8m") == 0;
    configure({"onaccess=1", "actionoa=1", "apcmode=0", "allownotifications=1", "notifyoadetection=1"});
    const std::string path = program_.demo + "/eicar.com";
    testsupport::writeFile(path, servicetest::kEicar);
    const std::string clean = program_.demo + "/clean.txt";
    testsupport::writeFile(clean, "nothing to see");
    // The engine's callbacks reach the process-wide service object.
    CAVService::setServiceName(L"TestService");
    CAVService& service = CAVService::instance();
    service.OnStart(0, nullptr);
    ASSERT_TRUE(engineReady(service));
    // The test holds the engine object so it can look up the engine library's injection entry
    // point with dlsym.
    auto engine = _AVScanner::instance().scanner();
    auto inject =
        reinterpret_cast<QVAPI_OA_inject_access_t>(dlsym(engine->libraryHandle(), "QVAPI_OA_inject_access"));
    ASSERT_NE(inject, nullptr);
    int32_t verdict = -1;
    // Waits for on-access scanning to become active before injecting, so the injected opens reach
    // an active watch.
    ASSERT_TRUE(servicetest::waitFor([&] { return _AVScanner::instance().isOAActive(); }));
    // An injected open of the clean file gets verdict 0, allowed; the test file gets verdict 1,
    // denied.
    EXPECT_EQ(inject(S2WS(clean).c_str(), 1, QVAPI_OA_ACCESS_OPEN, &verdict), 0);
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(inject(S2WS(path).c_str(), 1, QVAPI_OA_ACCESS_OPEN, &verdict), 0);
    EXPECT_EQ(verdict, 1);
    // The file is kept in quarantine (a copy; the denied file stays where it is).
    EXPECT_TRUE(servicetest::waitFor([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(WS2S(getQuarantineFolder()), ec))
            if (e.path().extension() == ".dat")
                return true;
        return false;
    }));
    EXPECT_NE(service.lastNotification().find(L"eicar.com"), std::wstring::npos);
    // The test drops its hold on the engine before the stop.
    engine.reset();
    service.OnStop();
    // MNT_DETACH unmounts the tmpfs lazily, even if something still has it open.
    if (mounted)
        umount2(program_.demo.c_str(), MNT_DETACH);
}

TEST_F(ServiceObject, TheUpdateThreadOfAReloadedServiceStillUpdates) {
    // The thread's end frees its updaters; a start after a stop makes them again.
    Update& update = Update::instance();
    // A 10 ms step time keeps the update thread's start and stop quick.
    update.setStepTime(std::chrono::milliseconds(10));
    ASSERT_EQ(update.run(), 0);
    update.stop();
    ASSERT_EQ(update.run(), 0);
    // Against the closed update server the updaters run and fail (with no updaters
    // the run would have nothing to report).
    EXPECT_TRUE(servicetest::waitFor([&] { return update.doUpdate(true) != 0; }, 20000));
    update.stop();
}

TEST_F(ServiceObject, CountsOfAScanThatTheStopEndsAreWrittenToo) {
    configure({"onaccess=0", "loglevel=5"});
    const std::string folder = testsupport::makeTempDir("many");
    // 30 folders of 100 files each, 3000 text files in all.
    for (int d = 0; d < 30; ++d) {
        fs::create_directories(folder + "/" + std::to_string(d));
        for (int f = 0; f < 100; ++f)
            testsupport::writeFile(folder + "/" + std::to_string(d) + "/" + std::to_string(f) + ".txt",
                                   "text");
    }
    CAVService service(L"TestService");
    service.OnStart(0, nullptr);
    ASSERT_TRUE(engineReady(service));
    ASSERT_EQ(_DirectoryScannerManager::instance().startPathScan(S2WS(folder), false), 0u);
    // The stop writes the counts first, then ends the scan, which counts its folders.
    service.OnStop();
    // The in-memory count is back to 0 after the stop, yet the database holds at least one
    // DIRSCANS count. The scan the stop ended wrote it there.
    EXPECT_EQ(_Statistics::getInstance().getCount(DIRSCANS), 0u);
    SQLite::Database db(WS2S(getStatsDB()));
    EXPECT_GE(db.execAndGet("select sum(cnt) from STATS where name = 'DIRSCANS'").getInt(), 1);
}

TEST_F(ServiceObject, PreShutdownRunsTheDriverRemovalOnlyWhenAProgramIsPending) {
    configure({"loglevel=5"});
    // Log level 5 and debug tracing are set directly, so the "No OnPreShutdown program to execute"
    // line is written to the log.
    _Options::instance().setOptionNumeric(L"loglevel", 5);
    __trace__.setTraceLevel(TRACE_DEBUG);
    const std::string scanner = WS2S(getScannerPath());
    const std::string marker = testsupport::testRoot() + "/removal-ran";
    // A shell script stands in for the removal program. It writes the arguments it was given into
    // the marker file.
    testsupport::writeFile(scanner + "/vrn_setup.exe", "#!/bin/sh\necho \"$@\" > '" + marker + "'\n");
    ::chmod((scanner + "/vrn_setup.exe").c_str(), 0755);
    testsupport::writeFile(scanner + "/vrn_setup.log", "old log");
    CAVService service(L"TestService");

    // "Program" with a capital letter does not start the removal program; only the exact
    // lower-case "program" does, as the second call shows.
    ASSERT_EQ(setSRegValue(L"AVPendingSetupType", L"Program"), 0);
    service.OnPreShutdown();
    EXPECT_TRUE(contains(log(), "No OnPreShutdown program to execute"));
    EXPECT_FALSE(fs::exists(marker));

    ASSERT_EQ(setSRegValue(L"AVPendingSetupType", L"program"), 0);
    service.OnPreShutdown();
    EXPECT_TRUE(servicetest::waitFor([&] { return fs::exists(marker); }));
    // The old removal log is kept as vrn_setup.log.old before the program runs.
    EXPECT_EQ(testsupport::readFile(scanner + "/vrn_setup.log.old"), "old log");
    EXPECT_TRUE(contains(testsupport::readFile(WS2S(getLogFolder()) + "/preshutdown.log"),
                         "Successfully executed the drivers uninstallation program"));
    // The removal program is called with the arguments "uninstall silent".
    EXPECT_TRUE(servicetest::waitFor([&] { return testsupport::readFile(marker) == "uninstall silent\n"; }));
}
