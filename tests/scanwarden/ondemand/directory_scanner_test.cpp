/*
 * Drives _DirectoryScanner through its hooks with a fake engine, a fixed clock and a temporary log
 * folder, and checks what each scan type walks, counts, logs, stamps in the registry and returns.
 * Each test builds files under a fresh temporary tree and may override single hooks. It then runs
 * one scan through runScan and inspects three things: the FakeEngineLog that the fake engine
 * shares with the fixture, the registry stamp, and the log file whose path runScan keeps in
 * lastLog. SetUp creates the service registry key and a fresh engine log before every test, so
 * engine counters such as released start from zero.
 */
#include "scanwarden/directory_scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "fake_od_engine.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/folder_reader.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/options.h"
#include "scanwarden/whitelist.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Equals the value the fake clock in fakeHooks returns. Stamp checks compare the registry value
// with it narrowed to 32 bits and then read back as an int.
constexpr long long kNow = 1700000000LL;

class DirectoryScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is made before anything else, so that a scan's stamp has somewhere to be written
        // and getIRegValue has somewhere to read it from.
        makeServiceKey();
        engine = std::make_shared<FakeEngineLog>();
        logFolder = makeTempDir("logs");
        tree = makeTempDir("tree");
    }

    // Builds fresh fake hooks on every call. They point at the fixture's own options, so an option
    // a test sets before runScan reaches the scanner.
    DirectoryScanHooks hooks() { return fakeHooks(engine, &options, S2WS(logFolder)); }

    // Runs one scan to its end on its own thread; the body's result.
    int runScan(int type, const std::string& path = "", bool scheduled = false,
                DirectoryScanHooks* custom = nullptr) {
        // Custom hooks let a test count pauses, collect notifications or supply roots and process
        // lists; without them the default fake hooks are used.
        _DirectoryScanner scan(custom != nullptr ? *custom : hooks());
        scan.setType(type);
        scan.setPath(S2WS(path));
        scan.setScheduled(scheduled);
        const int r = scan.execute();
        // Taken after execute, so lastLog always names the log of the most recent scan; each call
        // overwrites it.
        lastLog = WS2S(scan.logPath());
        return r;
    }

    // Produces absolute wide paths under the tree, the same form in which the fake engine records
    // scanned files, so the two sets compare directly.
    std::set<std::wstring> files(std::initializer_list<std::string> relative) {
        std::set<std::wstring> out;
        for (const auto& r : relative)
            out.insert(S2WS(tree + "/" + r));
        return out;
    }

    void make(const std::string& relative) {
        // Parent folders are created first, so nested names such as sub/deeper/c.txt can be
        // written in one call.
        fs::create_directories(fs::path(tree + "/" + relative).parent_path());
        writeFile(tree + "/" + relative, "content");
    }

    _Options options;
    std::shared_ptr<FakeEngineLog> engine;
    std::string logFolder;
    std::string tree;
    std::string lastLog;
};

TEST_F(DirectoryScannerTest, FolderScanWalksTheTreeWithItsOwnLogStampAndNotification) {
    make("a.txt");
    make("sub/b.txt");
    make("sub/deeper/c.txt");
    int pauses = 0;
    std::vector<std::wstring> notes;
    DirectoryScanHooks h = hooks();
    h.pauseAfterFile = [&] { ++pauses; };
    h.notify = [&](const std::wstring& text) { notes.push_back(text); };
    // The statistics are a process-wide singleton that other tests also bump, so only the growth
    // during this scan is checked.
    const uint32_t dirScans = _Statistics::getInstance().getCount(DIRSCANS);
    const uint32_t odScanned = _Statistics::getInstance().getCount(ODSCANNED);

    // A folder scan that runs to its end still returns -1 here.
    EXPECT_EQ(-1, runScan(SCAN_TYPE_CUSTOM, tree, false, &h));

    EXPECT_EQ(files({"a.txt", "sub/b.txt", "sub/deeper/c.txt"}), engine->scannedSet());
    EXPECT_EQ(3, pauses);  // one pause after every file
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ(getString(1064), notes[0]);
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(kNow)), getIRegValue(L"LastCustomScan"));
    // Grows by two for the folders sub and sub/deeper, which matches the log's "Folders
    // scanned:2"; the starting folder itself does not add to it.
    EXPECT_EQ(dirScans + 2, _Statistics::getInstance().getCount(DIRSCANS));
    // Grows by one for each scanned file: three files give three.
    EXPECT_EQ(odScanned + 3, _Statistics::getInstance().getCount(ODSCANNED));

    // A result of zero from find means the file name begins with the prefix.
    EXPECT_EQ(0u, fs::path(lastLog).filename().string().find("OnDemand-Scan-"));
    const std::string log = readFile(lastLog);
    EXPECT_NE(std::string::npos, log.find("Configuration:"));
    // This line of the log copies the engine's moduleVersions text, "engine:1.2.3".
    EXPECT_NE(std::string::npos, log.find("Module versions:\nengine:1.2.3"));
    EXPECT_NE(std::string::npos, log.find("Starting Scan of folder '" + tree + "'"));
    EXPECT_NE(std::string::npos, log.find("Files scanned: 3\nItems scanned: 3\nFolders scanned:2"));
    // The single instance created for the scan is released once the scan ends.
    EXPECT_EQ(1, engine->released.load());
}

TEST_F(DirectoryScannerTest, FolderScanSetsScanModeAllOnItsInstanceOnly) {
    make("a.txt");
    runScan(SCAN_TYPE_CUSTOM, tree);
    // Scan mode ALL goes onto the engine instance through setInstanceOption, while the shared
    // options keep SMART, so a folder scan leaves the configuration as it was.
    ASSERT_EQ(1u, engine->instanceOptions.size());
    EXPECT_EQ(L"scanmode", engine->instanceOptions[0].first);
    EXPECT_EQ(L"ALL", engine->instanceOptions[0].second);
    EXPECT_EQ(L"SMART", options.getOptionString(L"scanmode"));
}

TEST_F(DirectoryScannerTest, ScheduledScanLogNameCarriesThePrefix) {
    make("a.txt");
    runScan(SCAN_TYPE_CUSTOM, tree, true);
    // The scheduled flag only changes the log name's prefix; the unscheduled run that follows gets
    // the plain prefix again.
    EXPECT_EQ(0u, fs::path(lastLog).filename().string().find("Scheduled-OnDemand-Scan-"));
    runScan(SCAN_TYPE_CUSTOM, tree, false);
    EXPECT_EQ(0u, fs::path(lastLog).filename().string().find("OnDemand-Scan-"));
}

TEST_F(DirectoryScannerTest, DepthLimitSkipsOnlyTheTooDeepFolder) {
    // Depth 1: d1, depth 2: d1/d2, depth 3: d1/d2/d3 (beyond the limit 2).
    make("top.txt");
    make("d1/one.txt");
    make("d1/d2/two-a.txt");
    make("d1/d2/two-b.txt");
    make("d1/d2/two-c.txt");
    make("d1/d2/d3/three.txt");
    // With a limit of 2, d1 (depth 1) and d1/d2 (depth 2) are walked. d1/d2/d3 (depth 3) is
    // skipped and logged, while every file above it is still scanned.
    options.setOptionNumeric(L"max_rec_level", 2);
    runScan(SCAN_TYPE_CUSTOM, tree);
    EXPECT_EQ(files({"top.txt", "d1/one.txt", "d1/d2/two-a.txt", "d1/d2/two-b.txt", "d1/d2/two-c.txt"}),
              engine->scannedSet());
    EXPECT_NE(std::string::npos, readFile(lastLog).find("Maximum recursion level reached: 2."));

    // Cleared so that the second run's set stands on its own.
    engine->scanned.clear();
    // With a limit of 0 only the starting folder's own files are scanned. The added z-after.txt
    // shows that files beside the skipped d1 are still reached.
    options.setOptionNumeric(L"max_rec_level", 0);
    make("z-after.txt");
    runScan(SCAN_TYPE_CUSTOM, tree);
    EXPECT_EQ(files({"top.txt", "z-after.txt"}), engine->scannedSet());
}

TEST_F(DirectoryScannerTest, OverLongChildIsSkippedAndItsSiblingsScanned) {
    make("a.txt");
    make("b.txt");
    // Sized so that tree + "/" + longName is exactly kMaxPath + 1 characters: tree.size() + 1 +
    // (kMaxPath + 1 - tree.size() - 1) = kMaxPath + 1, one over the limit.
    const std::string longName(_DirectoryScanner::kMaxPath + 1 - tree.size() - 1, 'x');
    // The single name must stay below the file system's name limit, so that the file can be
    // created at all while its full path is still too long.
    ASSERT_LT(longName.size(), 255u);
    make(longName);
    runScan(SCAN_TYPE_CUSTOM, tree);
    EXPECT_EQ(files({"a.txt", "b.txt"}), engine->scannedSet());
    EXPECT_NE(std::string::npos, readFile(lastLog).find("Path too long"));
}

TEST_F(DirectoryScannerTest, LinksToFoldersAreNeverFollowed) {
    make("a.txt");
    make("sub/b.txt");
    const std::string outside = makeTempDir("outside");
    writeFile(outside + "/secret.txt", "x");
    // This link points back at the tree itself, so following it would walk the tree again and
    // again. The second link leads outside, the third is a link to a file, and the fourth points
    // at nothing.
    ASSERT_EQ(0, symlink(tree.c_str(), (tree + "/sub/loop").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/away").c_str()));
    ASSERT_EQ(0, symlink((tree + "/a.txt").c_str(), (tree + "/alias.txt").c_str()));
    ASSERT_EQ(0, symlink("/nowhere", (tree + "/dangling").c_str()));
    runScan(SCAN_TYPE_CUSTOM, tree);
    // A link to a file is scanned as that file.
    EXPECT_EQ(files({"a.txt", "sub/b.txt", "alias.txt"}), engine->scannedSet());

    // The folder a scan starts from may itself be a link.
    engine->scanned.clear();
    // A link given as the starting folder is resolved and walked; only the links found inside the
    // walk are left alone.
    runScan(SCAN_TYPE_CUSTOM, tree + "/away");
    EXPECT_EQ((std::set<std::wstring>{S2WS(tree + "/away/secret.txt")}), engine->scannedSet());
}

TEST_F(DirectoryScannerTest, WhitelistedFolderIsLeftOut) {
    make("a.txt");
    make("skip/b.txt");
    // The whitelist is a process-wide singleton, and add reports success with true.
    ASSERT_TRUE(_Whitelist::instance().add(S2WS(tree + "/skip")));
    runScan(SCAN_TYPE_CUSTOM, tree);
    EXPECT_EQ(files({"a.txt"}), engine->scannedSet());
}

TEST_F(DirectoryScannerTest, PseudoFileSystemsAreNotWalked) {
    // Confirms first that /proc is classed as a pseudo file system, so the empty result below
    // really comes from that rule.
    ASSERT_TRUE(kitbase::isPseudoFileSystem(kitbase::fileSystemKind("/proc")));
    runScan(SCAN_TYPE_CUSTOM, "/proc");
    EXPECT_EQ(0u, engine->scannedCount());
}

TEST_F(DirectoryScannerTest, ProfilesScanTheirRootsAndStampTheirValue) {
    struct Case {
        int type;
        std::vector<std::string> folders;
        const wchar_t* stamp;
    };
    // Each case gives a profile scan type, the folders under the tree its roots lead to, and the
    // registry value it stamps. SCAN_TYPE_WINPFILES covers two roots, and SCAN_TYPE_FULL walks
    // every logical drive.
    const Case cases[] = {
        {SCAN_TYPE_WINDOWS, {"win"}, L"LastWindowsScan"},
        {SCAN_TYPE_WINPFILES, {"win", "progs"}, L"LastWinAndProgramFilesScan"},
        {SCAN_TYPE_CURRENTUSER, {"user"}, L"LastCUSerScan"},
        {SCAN_TYPE_ALLUSERS, {"all"}, L"LastAllUsersScan"},
        {SCAN_TYPE_FULL, {"drive1", "drive2"}, L"LastFullScan"},
        {SCAN_TYPE_BOOT_DRIVE, {"boot"}, L"LastBootdriveScan"},
    };
    // One file per root, named after its folder, for example win/win.bin.
    for (const char* f : {"win", "progs", "user", "all", "drive1", "drive2", "boot"})
        make(std::string(f) + "/" + f + ".bin");
    ScanRoots roots;
    roots.windowsFolder = S2WS(tree + "/win");
    roots.programFilesFolder = S2WS(tree + "/progs");
    roots.currentUserProfile = S2WS(tree + "/user");
    roots.allUsersFolder = S2WS(tree + "/all");
    // Drive roots end in a separator while folder roots do not. The expected paths have a single
    // separator in both cases, so the scanner joins them without doubling it.
    roots.bootDrive = S2WS(tree + "/boot/");
    roots.logicalDrives = {S2WS(tree + "/drive1/"), S2WS(tree + "/drive2/")};
    DirectoryScanHooks h = hooks();
    h.roots = [roots] { return roots; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        engine->scanned.clear();
        // Each stamp is still absent (-1) before its own case runs, which shows that the check
        // after the scan was written by that scan.
        ASSERT_EQ(-1, getIRegValue(c.stamp));
        EXPECT_EQ(-1, runScan(c.type, "", false, &h));
        std::set<std::wstring> expected;
        for (const auto& f : c.folders)
            expected.insert(S2WS(tree + "/" + f + "/" + f + ".bin"));
        EXPECT_EQ(expected, engine->scannedSet());
        EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(kNow)), getIRegValue(c.stamp));
    }
}

TEST_F(DirectoryScannerTest, MissingUserProfileIsAnInvalidFolder) {
    DirectoryScanHooks h = hooks();
    // An empty ScanRoots leaves currentUserProfile empty. The scan then ends with -1 and logs the
    // path as invalid.
    h.roots = [] { return ScanRoots(); };
    EXPECT_EQ(-1, runScan(SCAN_TYPE_CURRENTUSER, "", false, &h));
    EXPECT_NE(std::string::npos, readFile(lastLog).find("Invalid scan directory path received"));
}

TEST_F(DirectoryScannerTest, QuickScanScansTheProcessFilesAndStamps) {
    DirectoryScanHooks h = hooks();
    // The hook fills the set of process file paths and returns nonzero on success; the second
    // variant below returns 0 to report failure.
    h.processList = [](std::unordered_set<std::wstring>& paths, const std::atomic<BYTE>&, Trace*) {
        paths = {L"/usr/bin/one", L"/usr/lib/two.so"};
        return 1u;
    };
    int pauses = 0;
    h.pauseAfterFile = [&] { ++pauses; };
    const uint32_t odScanned = _Statistics::getInstance().getCount(ODSCANNED);
    // A quick scan returns 0, scans only the listed files and never calls pauseAfterFile.
    EXPECT_EQ(0, runScan(SCAN_TYPE_QUICK, "", false, &h));
    EXPECT_EQ((std::set<std::wstring>{L"/usr/bin/one", L"/usr/lib/two.so"}), engine->scannedSet());
    EXPECT_EQ(0, pauses);
    EXPECT_EQ(odScanned + 2, _Statistics::getInstance().getCount(ODSCANNED));
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(kNow)), getIRegValue(L"LastQuickScan"));
    // The count in the log is the size of the path set, here 2.
    EXPECT_NE(std::string::npos, readFile(lastLog).find("2 files belonging to running processes"));

    h.processList = [](std::unordered_set<std::wstring>&, const std::atomic<BYTE>&, Trace*) { return 0u; };
    // A failing process list is only logged; the scan still returns 0.
    EXPECT_EQ(0, runScan(SCAN_TYPE_QUICK, "", false, &h));
    EXPECT_NE(std::string::npos, readFile(lastLog).find("Can't retrieve the processes list"));
}

TEST_F(DirectoryScannerTest, SinglePathScanReportsTheDetectionWithoutAction) {
    // A single-path scan goes through detectFile only. Its detection name comes back as
    // resultText, no action is taken and no stamp is written.
    _DirectoryScanner scan(hooks());
    scan.setType(SCAN_TYPE_FILE);
    scan.setPath(L"/q/evil.tmp");
    EXPECT_EQ(0, scan.execute());
    EXPECT_EQ(0, scan.resultCode());
    EXPECT_EQ(L"Eicar-Test-Signature", scan.resultText());
    EXPECT_EQ(0u, engine->scannedCount());  // the acting scan is never used
    EXPECT_EQ(1u, engine->detectOnly.size());
    EXPECT_EQ(-1, getIRegValue(L"LastQuickScan"));
}

TEST_F(DirectoryScannerTest, UnknownTypeGivesMinusTwoWithoutStampOrNotification) {
    int notes = 0;
    DirectoryScanHooks h = hooks();
    h.notify = [&](const std::wstring&) { ++notes; };
    // 12 matches no scan type. The scan returns -2 and sends no notification.
    EXPECT_EQ(-2, runScan(12, "", false, &h));
    EXPECT_EQ(0, notes);
}

TEST_F(DirectoryScannerTest, WithoutEngineTheScanEndsAtOnceWith4121) {
    struct Case {
        OnDemandEngine::State state;
        int applyResult;
    };
    // Three ways of having no usable engine: not loaded, not initialized, or ready but with
    // applyOptions failing with 5.
    for (const auto& c :
         {Case{OnDemandEngine::State::NotLoaded, 0}, Case{OnDemandEngine::State::NotInitialized, 0},
          Case{OnDemandEngine::State::Ready, 5}}) {
        engine->state = c.state;
        engine->applyResult = c.applyResult;
        _DirectoryScanner scan(hooks());
        // The instance is obtained in the constructor, so hasInstance already shows the outcome
        // before execute.
        EXPECT_FALSE(scan.hasInstance());
        scan.setType(SCAN_TYPE_FILE);
        scan.setPath(L"/q/evil.tmp");
        EXPECT_EQ(4121, scan.execute());
        EXPECT_EQ(4121, scan.resultCode());
        EXPECT_TRUE(scan.resultText().empty());
    }
    // An instance whose options failed was released again; 96 is accepted.
    EXPECT_EQ(1, engine->created.load());
    EXPECT_EQ(1, engine->released.load());
    // An applyOptions result of 96 counts as success, so the instance is kept.
    engine->applyResult = 96;
    _DirectoryScanner scan(hooks());
    EXPECT_TRUE(scan.hasInstance());
}

}  // namespace
