// The full command set over loopback: the service's two real listeners (plain and
// scrambled) with their command objects, asked through both clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_targets.h"
#include "kitbase/core/base64.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/registry_store.h"
#include "kitbase/platform/roots.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_encryption.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/command_thread.h"
#include "scanwarden/options.h"
#include "scanwarden/status_texts.h"
#include "support/test_root.h"

using namespace std::chrono_literals;

namespace {

// Polls the condition up to 500 times with a 10 ms sleep between tries, so it gives up after about
// five seconds; it returns true at the first passing check and false if none passed.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Many commands answer in Base64, so the expected answers in the tables are built with this.
std::string b64(const std::string& text) {
    return Base64::encode(text);
}

// One listener with its command object, on a port the system chooses.
struct Listener {
    // Port 0 lets the system choose a free port, which port() reads back from the dispatcher. The
    // dispatcher gets only a raw pointer to the handler, so the handler must stay alive as long as
    // the thread.
    explicit Listener(std::unique_ptr<CommandThreadBase> h) : handler(std::move(h)) {
        thread = std::make_unique<DispatcherThread>(handler.get(), L"127.0.0.1", 0);
        thread->setPause(0ms);
        thread->run();
    }
    // stop() runs before the members are destroyed. Because thread is declared after handler, it
    // is also destroyed first, so the dispatcher never outlives its command object.
    ~Listener() { thread->stop(); }
    int port() const { return thread->boundPort(); }

    std::unique_ptr<CommandThreadBase> handler;
    std::unique_ptr<DispatcherThread> thread;
};

// One request line and the exact answer text expected for it.
struct Case {
    std::string request;
    std::string answer;
};

class CommandChannel : public ::testing::Test {
protected:
    // The order matters here. The working path is set before getConfigFile() is read, and the
    // status sources are set before the listeners can answer. Both listeners must be listening
    // before the clients are built on their ports.
    void SetUp() override {
        // Names from the branding library first, then a program folder of our own: the
        // configuration file lives there.
        getproductName();
        getServiceRegPath();
        setWorkingPath(S2WS(testsupport::makeTempDir("program")));
        kitbase::RegistryKey serviceKey;
        // Creates the service key in the machine store, so that commands which read or write
        // values under it find it present.
        kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, serviceKey);
        _Options::instance().setConfigFile(getConfigFile());
        setStatusSources(fake.sources());
        plain = std::make_unique<Listener>(std::make_unique<CommandThread>(fake.targets()));
        // This is built with an empty string. The key it reports is what both sides use, and the
        // scrambled-port test checks that it is the MD5 text of MYTOKEN.
        auto enc = std::make_unique<CommandThreadEnc>(std::string(), fake.targets());
        // The key must be read here, because after the move below enc no longer holds the object.
        key = enc->key();
        scrambled = std::make_unique<Listener>(std::move(enc));
        // If either listener does not listen within about five seconds, SetUp stops here, before
        // any client is pointed at a port that is not listening.
        ASSERT_TRUE(
            waitFor([&] { return plain->thread->isListening() && scrambled->thread->isListening(); }));
        plainClient = std::make_unique<ProtocolClient>(L"test", L"127.0.0.1", plain->port());
        encClient = std::make_unique<ProtocolClientEnc>(S2WS(key), L"test", L"127.0.0.1", scrambled->port());
    }
    void TearDown() override {
        // The listeners are stopped first and the status sources are reset after, so no listener
        // can still answer from the sources this test installed.
        plain.reset();
        scrambled.reset();
        resetStatusSources();
    }

    // The answer of the plain port; the scrambled port must give the same.
    std::string ask(const std::string& request) {
        // A nonzero code only fails the expectation; the function still returns whatever text the
        // plain client left in a.
        std::wstring a, b;
        EXPECT_EQ(plainClient->genericCommand(request, a), 0u) << request;
        EXPECT_EQ(encClient->genericCommand(request, b), 0u) << request;
        EXPECT_EQ(a, b) << request;
        return WS2S(a);
    }
    // Asks only once, through the plain port. Tests use this when a command has a side effect that
    // must happen exactly once, or when the fake's call log is compared entry by entry, since
    // ask() would make every call twice.
    std::string askPlain(const std::string& request) {
        std::wstring a;
        EXPECT_EQ(plainClient->genericCommand(request, a), 0u) << request;
        return WS2S(a);
    }
    // Asks only once, through the scrambled port, for the same one-call cases as askPlain.
    std::string askScrambled(const std::string& request) {
        std::wstring a;
        EXPECT_EQ(encClient->genericCommand(request, a), 0u) << request;
        return WS2S(a);
    }
    // With bothPorts false, each request goes only to the plain port, so every request reaches a
    // target once.
    void expectAnswers(const std::vector<Case>& cases, bool bothPorts = true) {
        for (const Case& c : cases)
            EXPECT_EQ(bothPorts ? ask(c.request) : askPlain(c.request), c.answer) << "request: " << c.request;
    }

    // Creates the quarantine folder if it is missing, so tests can write entries into it. It
    // returns the path as a narrow string, ready to be joined with names.
    static std::string quarantineFolder() {
        const std::string folder = WS2S(getQuarantineFolder());
        kitbase::ensureFolder(folder);
        return folder;
    }

    // The fake supplies the command targets and status sources and records every call the command
    // objects make on it.
    FakeTargets fake;
    std::string key;
    std::unique_ptr<Listener> plain, scrambled;
    std::unique_ptr<ProtocolClient> plainClient;
    std::unique_ptr<ProtocolClientEnc> encClient;
};

}  // namespace

TEST_F(CommandChannel, InformationCommandsAnswerTheirTextsInTheirEncodings) {
    // The password is set through the options. Both GETPASS and GETPASSWORD return it as plain
    // text, not Base64.
    _Options::instance().setOptionString(L"password", L"S3cret/Hash");
    // The GETSTATS text is the statistics text followed by the on-access state and the fake's
    // identity lines. Its labels differ from GETBASICINFOS: "COMPUTER MAC" here against "MAC"
    // there.
    const std::string stats = WS2S(_Statistics::getInstance().toString()) +
                              "ONACCESS:OFF\nCOMPUTER NAME:HOST1\nCOMPUTER MAC:0A:1B:2C:3D:4E:5F\n"
                              "COMPUTER IP:10.0.0.7\nMASCHINE ID:1234-abcd";
    // The table pins down several rules. A trailing space after PING is accepted, but a trailing
    // letter (PINGX, GETSTATSX) is a mismatch. Upper-case commands are required, yet SET in upper
    // case is refused. GETLASTUPDATEX answers like GETLASTUPDATE. The three file commands fail
    // because no file has been written yet.
    expectAnswers({
        {"GETBASICINFOS",
         b64("COMPUTER NAME:HOST1\nMAC:0A:1B:2C:3D:4E:5F\nIP:10.0.0.7\nMASCHINE ID:1234-abcd")},
        {"PING", "PONG"},
        {"PING ", "PONG"},
        {"PINGX", "ERR:PROTOCOL_MISMATCH"},
        {"GETINFOS", b64("QVAPI:1.2.3.4\nEngine:8.3\nVDF:7.1\nAPC:0.0\n")},
        {"GETPASS", "S3cret/Hash"},
        {"GETPASSWORD", "S3cret/Hash"},
        {"GETMASCHINEID", "1234-abcd"},
        {"GETMAC", "0A:1B:2C:3D:4E:5F"},
        {"GETCOMPNAME", "HOST1"},
        {"GETIP", "10.0.0.7"},
        {"GETSTATS", b64(stats)},
        {"GETSTATSX", "ERR:PROTOCOL_MISMATCH"},
        {"GETLONGSTATS", b64(WS2S(_Statistics::getInstance().toStringWithDescription()))},
        {"GETALLINFOS", b64(WS2S(buildAllInfos()))},
        {"GETALLINFOS_JSON", b64(WS2S(buildAllInfosJSON()))},
        {"GETLASTUPDATE", "LAST UPDATE:NEVER"},
        {"GETLASTUPDATEX", "LAST UPDATE:NEVER"},
        {"GETSCANSTATUS", "SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:"},
        {"GETLASTALERT", b64("##")},
        {"GETOA", "OFF"},
        {"GETCFG", "ERR:CANT_LOAD_FILE"},
        {"GETLOG", "ERR:CANT_LOAD_FILE"},
        {"GETALERTS", "ERR:CANT_LOAD_FILE"},
        {"getstats", "ERR:PROTOCOL_MISMATCH"},
        {"SET loglevel 5", "ERR:PROTOCOL_MISMATCH"},
        {"RESTARTX", "ERR:PROTOCOL_MISMATCH"},
    });
    // None of these information commands may reach a target.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(CommandChannel, FilesAreSentAsTheirBytesInBase64) {
    // The UTF-8 bytes in the profile name check that the file goes out byte for byte,
    // Base64-encoded as it is.
    const std::string config = "# configuration\nloglevel=5\nprofilename=B\xc3\xbcro\n";
    testsupport::writeFile(WS2S(getConfigFile()), config);
    testsupport::writeFile(WS2S(getLogFile(L"")), "log line 1\nlog line 2\n");
    testsupport::writeFile(WS2S(getAlertsLogFile()), "alert\n");
    EXPECT_EQ(ask("GETCFG"), b64(config));
    EXPECT_EQ(ask("GETLOG"), b64("log line 1\nlog line 2\n"));
    EXPECT_EQ(ask("GETALERTS"), b64("alert\n"));
}

TEST_F(CommandChannel, NotificationsAreStoredAndFetched) {
    // NOTIFY without text is refused on both ports. The one with text is sent once, and its two
    // UTF-8 bytes arrive in the fake as the single wide character shown.
    EXPECT_EQ(ask("NOTIFY"), "ERR:INVALID_PARAMETER");
    EXPECT_EQ(askPlain("NOTIFY Malware found: \xc3\x84rger.exe"), "OK");
    EXPECT_EQ(fake.notification(), L"Malware found: \u00c4rger.exe");
    EXPECT_EQ(ask("GETLASTALERT"), b64("Malware found: \xc3\x84rger.exe"));
    // A notification through the scrambled port replaces the last one. GETLASTALERTS, in the
    // plural, answers the same stored text.
    EXPECT_EQ(askScrambled("NOTIFY second"), "OK");
    EXPECT_EQ(ask("GETLASTALERTS"), b64("second"));
}

TEST_F(CommandChannel, ScanCommandsStartStopAndReportTheirCodes) {
    // The name holds UTF-8 bytes. SCAN-FOLDER takes the path in Base64, while SCAN-FOLDER_PLAIN
    // takes the raw rest of the line, spaces included.
    const std::string muller = "/srv/M\xc3\xbcller";
    // Each row gives the fake's start result, the expected answer and the single call recorded.
    // For example, result 1 gives ERR:SCAN_IN_PROGRESS, 2 gives ERR:UPDATE_IN_PROGRESS and 7 gives
    // ERR:CMD_NOT_EXECUTED. The call is recorded even when the answer is an error, and the scan
    // type numbers are the ones in the expected calls.
    struct ScanCase {
        std::string request;
        unsigned int result;
        std::string answer;
        std::string call;
    } cases[] = {
        {"SCAN-USER", 0, "OK", "startScan:3"},
        {"SCAN", 0, "OK", "startScan:8"},
        {"SCAN-QUICK", 0, "OK", "startScan:0"},
        {"SCAN-FULL", 0, "OK", "startScan:5"},
        {"SCAN-FULL", 1, "ERR:SCAN_IN_PROGRESS", "startScan:5"},
        {"SCAN-QUICK", 2, "ERR:UPDATE_IN_PROGRESS", "startScan:0"},
        {"SCAN-USER", 7, "ERR:CMD_NOT_EXECUTED", "startScan:3"},
        {"SCAN-FOLDER_PLAIN C:\\Data", 0, "OK", "startPathScan:C:\\Data"},
        {"SCAN-FOLDER_PLAIN /srv/My Files", 1, "ERR:SCAN_IN_PROGRESS", "startPathScan:/srv/My Files"},
        {"SCAN-FOLDER " + b64(muller), 0, "OK", "startPathScan:" + muller},
        {"SCAN-FOLDER " + b64(muller), 2, "ERR:UPDATE_IN_PROGRESS", "startPathScan:" + muller},
    };
    // The calls are cleared before each row, so the comparison sees only that row's one call.
    for (const ScanCase& c : cases) {
        fake.clearCalls();
        fake.scanResult = c.result;
        EXPECT_EQ(askPlain(c.request), c.answer) << c.request;
        EXPECT_EQ(fake.calls(), std::vector<std::string>{c.call}) << c.request;
    }
    fake.clearCalls();
    // Not Base64 (':' and '\'), or nothing at all: no scan.
    EXPECT_EQ(ask("SCAN-FOLDER C:\\Data"), "ERR:INVALID_PARAMETER");
    EXPECT_EQ(ask("SCAN-FOLDER"), "ERR:INVALID_PARAMETER");
    EXPECT_TRUE(fake.calls().empty());

    // A stop result of 0 is answered as no scan running, and 1 as OK.
    fake.stopScanResult = 0;
    EXPECT_EQ(ask("STOP-SCAN"), "ERR:NO_SCAN_RUNNING");
    fake.stopScanResult = 1;
    EXPECT_EQ(askScrambled("STOP-SCAN"), "OK");
}

TEST_F(CommandChannel, RunningScanIsReported) {
    // Only runningScan is replaced. The type 6 it reports is shown as "SCAN CUSTOM", and the start
    // time is printed as the raw number.
    StatusSources sources = fake.sources();
    sources.runningScan = [](int64_t& started, int& type) {
        started = 1765500000;
        type = 6;
        return 0;
    };
    setStatusSources(sources);
    EXPECT_EQ(ask("GETSCANSTATUS"), "SCAN TYPE:SCAN CUSTOM\nSTARTED AT:1765500000");
}

TEST_F(CommandChannel, OnAccessAnswersOkOnlyInTheRequestedState) {
    // Each row drives both the start and the stop fakes, so the same row works for either command.
    // The answer is OK only when the running state after the call matches the request. A result of
    // 0 that did not switch the state is still an error. After each row, GETOA through the
    // scrambled port must show the new state.
    struct OACase {
        const char* request;
        bool runningBefore;
        int result;
        bool switches;
        const char* answer;
        bool runningAfter;
    } cases[] = {
        {"ENABLEOA", true, 0, true, "OK", true},
        {"ENABLEOA", false, 0, true, "OK", true},
        // Configured off: the start does nothing and reports 0.
        {"ENABLEOA", false, 0, false, "ERR:CANT_SET_OPTION", false},
        {"ENABLEOA", false, -1, false, "ERR:CANT_SET_OPTION", false},
        {"DISABLEOA", false, 0, true, "OK", false},
        {"DISABLEOA", true, 0, true, "OK", false},
        // Configured off at run time: the stop leaves scanning running and reports 0.
        {"DISABLEOA", true, 0, false, "ERR:CANT_SET_OPTION", true},
        {"DISABLEOA", true, -1, false, "ERR:CANT_SET_OPTION", true},
    };
    for (const OACase& c : cases) {
        fake.oaRunning = c.runningBefore;
        fake.startOAResult = c.result;
        fake.startOASwitches = c.switches;
        fake.stopOAResult = c.result;
        fake.stopOASwitches = c.switches;
        EXPECT_EQ(askPlain(c.request), c.answer) << c.request << " from " << c.runningBefore;
        EXPECT_EQ(fake.oaRunning.load(), c.runningAfter);
        EXPECT_EQ(askScrambled("GETOA"), c.runningAfter ? "ON" : "OFF");
    }
}

TEST_F(CommandChannel, UpdateRequestsAnswerByTheirCode) {
    // 0 is the only code answered with OK; each other code listed here maps to the answer beside
    // it.
    struct UpdateCase {
        unsigned int code;
        const char* answer;
    } cases[] = {{0, "OK"},
                 {4115, "ERR:UPDATE_IN_PROGRESS"},
                 {4116, "ERR:SCAN_IN_PROGRESS"},
                 {4132, "ERR:CANT_SET_OPTION"}};
    for (const UpdateCase& c : cases) {
        fake.updateResult = c.code;
        EXPECT_EQ(ask("STARTUPD"), c.answer) << c.code;
    }
}

TEST_F(CommandChannel, QuarantineQueriesGoToTheManager) {
    // Only the plain port is used, so each query reaches the manager once and the call list below
    // matches exactly.
    expectAnswers(
        {
            {"GETQUALIST", "list"},
            {"GETQUALIST_JSON", "list-json"},
            {"GETQUAINFO a1.dat", "info:a1.dat"},
            {"GETQUAINFO_JSON a1.dat", "info:a1.dat"},
            {"GETQUAINFO", "ERR:CMD_NOT_EXECUTED"},
            {"GETQUICKQUAINFO", "quick"},
            {"GETQUICKQUAINFO ignored", "quick"},
            {"GETQUICKQUAINFO_JSON", "quick-json"},
        },
        false);
    // The info calls receive the whole request line, command word included, while the list calls
    // receive empty text. GETQUAINFO with no argument still reaches the manager, and the fake's
    // answer for that call is taken as ERR:CMD_NOT_EXECUTED.
    const std::vector<std::string> calls = {"entryList:",
                                            "entryListJSON:",
                                            "entryInfo:GETQUAINFO a1.dat",
                                            "entryInfoJSON:GETQUAINFO_JSON a1.dat",
                                            "entryInfo:GETQUAINFO",
                                            "quickInfo:GETQUICKQUAINFO",
                                            "quickInfo:GETQUICKQUAINFO ignored",
                                            "quickInfoJSON:GETQUICKQUAINFO_JSON"};
    EXPECT_EQ(fake.calls(), calls);
}

TEST_F(CommandChannel, QuarantineEntryArgumentsOutsideTheFolderAreRefused) {
    // A file is written one level above the folder, so the test can show afterwards that nothing
    // touched it.
    const std::string folder = quarantineFolder();
    testsupport::writeFile(folder + "/../outside.dat", "x");
    testsupport::writeFile(folder + "/inside.txt", "x");
    // The arguments are a parent reference, a bare "..", ".", an absolute path, a subfolder, a
    // backslash parent reference, a name without .dat that exists in the folder, a name that is
    // only ".dat", a trailing slash and nothing at all. Every one must be refused.
    const std::string arguments[] = {"../outside.dat",  "..",         ".",    "/etc/passwd", "sub/a.dat",
                                     "..\\outside.dat", "inside.txt", ".dat", "a.dat/",      ""};
    for (const std::string command :
         {"QUADELETE", "QUARESTORE", "QUARESCAN", "GETQUAINFO", "GETQUAINFO_JSON"}) {
        for (const std::string& argument : arguments) {
            if (argument.empty() && command.rfind("GETQUAINFO", 0) == 0)
                continue;  // no argument at all: the manager's own refusal
            const std::string request = command + " " + argument;
            EXPECT_EQ(ask(request), "ERR:NO_FILES_FOUND") << request;
        }
    }
    // No refused request reached a target, and the file outside still holds its one byte.
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(testsupport::readFile(folder + "/../outside.dat"), "x");
}

TEST_F(CommandChannel, QuarantineEntryOperationsAnswerByTheirResults) {
    // e1.dat exists, so its requests reach the fake. missing.dat is never written, so it is
    // refused before the fake is asked.
    testsupport::writeFile(quarantineFolder() + "/e1.dat", "record");
    struct EntryCase {
        const char* request;
        unsigned int deleteResult;
        unsigned int restoreResult;
        int rescanResult;
        const char* answer;
    } cases[] = {
        {"QUADELETE e1.dat", 0, 0, 0, "OK"},
        {"QUADELETE e1.dat", 5, 0, 0, "ERR:NO_FILES_FOUND"},
        {"QUARESTORE e1.dat", 0, 0, 0, "OK"},
        {"QUARESTORE e1.dat", 0, 1, 0, "ERR:CANT_RESTORE_FILE"},
        {"QUARESTORE e1.dat", 0, 3, 0, "ERR:CANT_RESTORE_FILE"},
        {"QUARESCAN e1.dat", 0, 0, 0, "OK"},
        {"QUARESCAN e1.dat", 0, 0, 1, "INFECTED"},
        // Rescans that did not run: the entry unreadable, a scan or an update running,
        // no engine.
        {"QUARESCAN e1.dat", 0, 0, -1, "ERR:CANT_RESCAN_FILE"},
        {"QUARESCAN e1.dat", 0, 0, 2, "ERR:CANT_RESCAN_FILE"},
        {"QUARESCAN e1.dat", 0, 0, 4121, "ERR:CANT_RESCAN_FILE"},
        {"QUARESTORE missing.dat", 0, 0, 0, "ERR:NO_FILES_FOUND"},
        {"QUARESCAN missing.dat", 0, 0, 0, "ERR:NO_FILES_FOUND"},
    };
    // ask() uses both ports, so the fake is called twice for each row. Setting the results first
    // gives both calls the same outcome.
    for (const EntryCase& c : cases) {
        fake.deleteResult = c.deleteResult;
        fake.restoreResult = c.restoreResult;
        fake.rescanResult = c.rescanResult;
        EXPECT_EQ(ask(c.request), c.answer) << c.request;
    }
    // Every recorded call carries the full path after its first colon, the folder joined with
    // "/e1.dat", so the manager never receives the bare name from the request.
    for (const std::string& call : fake.calls())
        EXPECT_EQ(call.substr(call.find(':') + 1), WS2S(getQuarantineFolder()) + "/e1.dat") << call;
}

TEST_F(CommandChannel, DeleteAllDeletesEveryEntry) {
    // An empty folder is answered with ERR:NO_FILES_FOUND before any delete is attempted.
    EXPECT_EQ(ask("QUADELETEALL"), "ERR:NO_FILES_FOUND");
    const std::string folder = quarantineFolder();
    testsupport::writeFile(folder + "/a.dat", "x");
    testsupport::writeFile(folder + "/b.dat", "x");
    testsupport::writeFile(folder + "/0cc175b9c0f1b6a831c399e269772661", "x");
    // Three files are present, yet exactly two delete calls are recorded: the name without the
    // .dat ending gets none.
    EXPECT_EQ(askPlain("QUADELETEALL"), "OK");
    EXPECT_EQ(fake.calls().size(), 2u);
    fake.deleteResult = 1;
    // With a delete result of 1, the remaining entries fail and the answer reports that not all
    // were deleted.
    EXPECT_EQ(askScrambled("QUADELETEALL"), "ERR:NOT_ALL_FILES_DELETED");
    // A longer request is the single delete of its argument.
    fake.clearCalls();
    // "x" as the argument of a single delete is refused before any call.
    EXPECT_EQ(ask("QUADELETEALL x"), "ERR:NO_FILES_FOUND");
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(CommandChannel, ResetDetectionsZeroesOnlyThatCounter) {
    // INFECTED is raised by 3. After RESETDETECTIONS, DETECTIONS reads 0 while INFECTED still
    // reads 3.
    _Statistics::getInstance().inc(INFECTED, 3);
    EXPECT_EQ(ask("RESETDETECTIONS"), "OK");
    EXPECT_EQ(_Statistics::getInstance().getCount(DETECTIONS), 0u);
    EXPECT_EQ(_Statistics::getInstance().getCount(INFECTED), 3u);
}

TEST_F(CommandChannel, SetAndGetKeepTheValuesCase) {
    // set answers with the value it stored. The key matches in any case, the value keeps its own
    // case, and a value with spaces is kept whole. A value of 500 is refused and the earlier 3
    // stays. A missing value or a missing key is a mismatch.
    expectAnswers({
        {"set loglevel 5", "5"},
        {"get loglevel", "5"},
        {"set LogLevel 3", "3"},
        {"get LOGLEVEL", "3"},
        {"set updateserver https://Updates.Example/Path/", "https://Updates.Example/Path/"},
        {"get updateserver", "https://Updates.Example/Path/"},
        {"set profilename Lab Two", "Lab Two"},
        {"get profilename", "Lab Two"},
        // Out of range (1 to 99): refused, the value stays.
        {"set loglevel 500", "ERR:CANT_SET_OPTION"},
        {"get loglevel", "3"},
        {"set nosuchkey 1", "ERR:CANT_SET_OPTION"},
        {"set general x", "ERR:CANT_SET_OPTION"},
        {"set loglevel", "ERR:PROTOCOL_MISMATCH"},
        {"get nosuchkey", "ERR:CANT_GET_OPTION"},
        {"get", "ERR:PROTOCOL_MISMATCH"},
    });
    EXPECT_EQ(_Options::instance().getOptionNumeric(11u), 3);
    EXPECT_EQ(_Options::instance().getOptionString(L"profilename"), L"Lab Two");
}

TEST_F(CommandChannel, HandlerResultsOfRequests) {
    // The handler is called directly, without a listener, to read the numeric result it returns.
    // The 12345 seed shows that run() really overwrote it. The refused requests give 4101, and
    // QUARESTORE passes through the fake's restore result 3.
    CommandThread handler(fake.targets());
    struct ResultCase {
        const char* request;
        unsigned int result;
    } cases[] = {{"PINGX", 4101},
                 {"set nosuchkey 1", 4101},
                 {"get nosuchkey", 4101},
                 {"set loglevel", 4101},
                 {"set loglevel 4", 0},
                 {"get loglevel", 0},
                 {"PING", 0},
                 {"QUARESTORE e1.dat", 3}};
    testsupport::writeFile(quarantineFolder() + "/e1.dat", "record");
    fake.restoreResult = 3;
    for (const ResultCase& c : cases) {
        unsigned int result = 12345;
        handler.run(c.request, &result);
        EXPECT_EQ(result, c.result) << c.request;
    }
}

TEST_F(CommandChannel, CommittedOptionsAndANewPasswordSurviveARestart) {
    // SETPASS comes after COMMIT, yet the restarted options read the new password, so SETPASS
    // stores it without a second COMMIT.
    EXPECT_EQ(ask("set loglevel 5"), "5");
    EXPECT_EQ(ask("set updateserver https://Mirror.Example/"), "https://Mirror.Example/");
    EXPECT_EQ(askPlain("COMMIT"), "OK");
    EXPECT_EQ(askScrambled("SETPASS N3w-Pass"), "OK");
    EXPECT_EQ(ask("SETPASS"), "ERR:INVALID_PARAMETER");
    EXPECT_EQ(ask("GETPASS"), "N3w-Pass");

    // A fresh options object reading the same file stands for the service after a restart.
    _Options restarted;
    restarted.setConfigFile(getConfigFile());
    ASSERT_EQ(restarted.readCfg(), 0);
    EXPECT_EQ(restarted.getOptionNumeric(11u), 5);
    EXPECT_EQ(restarted.getOptionString(L"updateserver"), L"https://Mirror.Example/");
    EXPECT_EQ(restarted.getOptionString(L"password"), L"N3w-Pass");
}

TEST_F(CommandChannel, CommitThatCannotWriteKeepsThePresetAnswer) {
    // The path runs through folders that do not exist, so the write fails. The real config file is
    // set back right after, so the next test does not inherit the broken path.
    const std::string blocked = testsupport::makeTempDir("blocked") + "/no/such/folder/config.cfg";
    _Options::instance().setConfigFile(S2WS(blocked));
    EXPECT_EQ(ask("COMMIT"), "ERR:CMD_NOT_EXECUTED");
    _Options::instance().setConfigFile(getConfigFile());
}

TEST_F(CommandChannel, NewConfigurationIsStoredThenTheProductsRestart) {
    // A short Base64 text and a missing argument are mismatches. Text without any option line
    // cannot be saved. None of the three starts anything or writes the file.
    EXPECT_EQ(ask("SETCFG " + b64("# short")), "ERR:PROTOCOL_MISMATCH");
    EXPECT_EQ(ask("SETCFG"), "ERR:PROTOCOL_MISMATCH");
    EXPECT_EQ(ask("SETCFG " + b64("this is no option line at all")), "ERR:CANT_SAVE_FILE");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fileExists(getConfigFile()));

    // WSCSync is set to 1 so the test can show that a successful SETCFG clears it to 0. The system
    // folder is created so that a kill program path can be built.
    setIRegValue(L"WSCSync", 1);
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::systemFolder()));
    const std::string config = "# new\nloglevel=5\nprofilename=Lab\n";
    EXPECT_EQ(askPlain("SETCFG " + b64(config)), "OK");
    EXPECT_EQ(testsupport::readFile(WS2S(getConfigFile())), config);
    EXPECT_EQ(getIRegValue(L"WSCSync"), 0);
    const std::string taskkill = kitbase::systemFolder() + "/taskkill.exe /F /IM lumenpost.exe";
    // The expected order is: a 1000 ms sleep, reloading this binary, the kill command twice, then
    // reloading the console agent.
    const std::vector<std::string> restart = {
        "sleep:1000", "start:" + WS2S(getThisBinaryPath(nullptr)) + " -reload", "start:" + taskkill,
        "start:" + taskkill, "start:" + WS2S(getConsoleAgent()) + " -reload"};
    EXPECT_EQ(fake.calls(), restart);
}

TEST_F(CommandChannel, RestartReloadsTheWebFilterFirst) {
    // Without a system folder there is no kill program to run.
    EXPECT_EQ(askScrambled("RESTART"), "OK");
    // The web filter is reloaded before the sleep. Unlike SETCFG, no kill command follows in this
    // test.
    const std::vector<std::string> calls = {"start:" + WS2S(getWebfilter()) + " -reload", "sleep:1000",
                                            "start:" + WS2S(getThisBinaryPath(nullptr)) + " -reload",
                                            "start:" + WS2S(getConsoleAgent()) + " -reload"};
    EXPECT_EQ(fake.calls(), calls);
    EXPECT_EQ(getFilename(getConsoleAgent()), L"consoleagent.exe");
    EXPECT_EQ(getFilename(getWebfilter()), L"webfilter.exe");
}

TEST_F(CommandChannel, ScrambledPortSpeaksBase64OfScrambledTextWithOneLineFeed) {
    // The key is the 32-character MD5 text of MYTOKEN.
    EXPECT_EQ(key, WS2S(MD5Text(CommandThreadBase::MYTOKEN)));
    EXPECT_EQ(key.size(), 32u);
    // Sends raw bytes over TCP and reads until the server closes the connection, so it relies on
    // the listener closing after one answer. If the connect fails, it returns an empty string.
    auto exchange = [](int port, const std::string& bytes) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string received;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            send(s, bytes.data(), bytes.size(), 0);
            char buffer[4096];
            ssize_t n;
            while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
                received.append(buffer, static_cast<size_t>(n));
        }
        close(s);
        return received;
    };
    // A scrambler with the same key builds the expected Base64 forms. The request ends in CRLF,
    // but the answer ends in a single LF.
    ProtocolEncryptionBase scrambler(key);
    std::string request, pong, mismatch;
    scrambler.EncryptTextB64("PING", request);
    scrambler.EncryptTextB64("PONG", pong);
    scrambler.EncryptTextB64("ERR:PROTOCOL_MISMATCH", mismatch);
    EXPECT_EQ(exchange(scrambled->port(), request + "\r\n"), pong + "\n");
    // The plain port answers in clear text, also with one LF.
    EXPECT_EQ(exchange(plain->port(), "PING\n"), "PONG\n");
    // Not Base64 of anything: the empty request, answered scrambled.
    EXPECT_EQ(exchange(scrambled->port(), "PI:NG\n"), mismatch + "\n");
    // The plain port takes a scrambled request as an unknown command.
    EXPECT_EQ(exchange(plain->port(), request + "\n"), "ERR:PROTOCOL_MISMATCH\n");
}

TEST_F(CommandChannel, BothListenersServeManyClientsAtOnce) {
    // The engine versions of the service's own scanner facade.
    StatusSources sources = fake.sources();
    // With engineInfo cleared, GETINFOS takes its versions from the service's scanner facade. The
    // workers check only its line count, 4.
    sources.engineInfo = nullptr;
    setStatusSources(sources);
    std::atomic<int> failures{0};
    // Failures are counted in an atomic instead of using EXPECT inside the threads. Each value is
    // unique: id 12 in round 3 gives "1203". The get check looks only at the leading "P", because
    // other threads change the profile name at the same time.
    auto worker = [&](bool scrambledPort, int id) {
        std::unique_ptr<ProtocolClient> client;
        if (scrambledPort)
            client =
                std::make_unique<ProtocolClientEnc>(S2WS(key), L"hammer", L"127.0.0.1", scrambled->port());
        else
            client = std::make_unique<ProtocolClient>(L"hammer", L"127.0.0.1", plain->port());
        auto expect = [&](const std::string& request, const std::function<bool(const std::string&)>& ok) {
            std::wstring answer;
            if (client->genericCommand(request, answer) != 0 || !ok(WS2S(answer)))
                ++failures;
        };
        auto decodedHas = [](const std::string& part) {
            return [part](const std::string& a) { return Base64::decode(a).find(part) != std::string::npos; };
        };
        for (int i = 0; i < 10; ++i) {
            const std::string value = std::to_string(id * 100 + i);
            expect("PING", [](const std::string& a) { return a == "PONG"; });
            expect("set profilename P" + value, [&](const std::string& a) { return a == "P" + value; });
            expect("get profilename", [](const std::string& a) { return a.rfind("P", 0) == 0; });
            expect("NOTIFY n" + value, [](const std::string& a) { return a == "OK"; });
            expect("GETLASTALERT", [](const std::string& a) { return Base64::decode(a).rfind("n", 0) == 0; });
            expect("GETSTATS", decodedHas("ONACCESS:"));
            expect("GETALLINFOS", decodedHas("\nQUACNT:"));
            expect("GETALLINFOS_JSON", decodedHas("\"PROFILENAME\":\"P"));
            expect("GETINFOS", [](const std::string& a) {
                const std::string text = Base64::decode(a);
                return std::count(text.begin(), text.end(), '\n') == 4;
            });
            expect("SCAN-QUICK", [](const std::string& a) { return a == "OK"; });
            expect("ENABLEOA", [](const std::string& a) { return a == "OK"; });
        }
    };
    std::vector<std::thread> threads;
    // This starts 4 plain workers with ids 0 to 3 and 4 scrambled workers with ids 10 to 13: 8
    // threads, each sending 10 rounds of 11 requests.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(worker, false, i);
        threads.emplace_back(worker, true, i + 10);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}
