// On-access scanning for real: the service's callbacks on the stand-in engine, with
// accesses injected through the engine's test entry and, where the tests may watch
// file opens, real opens of a watched folder by other processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/event_log.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_service.h"
#include "scanwarden/engine_callbacks.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/qvapi_scanner.h"
#include "scanwarden/whitelist.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// A process id other than the test's own, passed to the injection entry so that each injected open
// counts as an access by another process.
constexpr int32_t kOtherPid = 1;
// The on-access thread count set in SetUp. The log-sharing tests expect one on-access log
// reference per thread's instance record, plus the references the wrapper and the test hold.
constexpr uint32_t kThreads = 4;

// Negative window bits give raw deflate output with no zlib header or trailer, which is the form a
// ZIP member of method 8 stores. The buffer is sized by deflateBound, so the single Z_FINISH call
// below can finish the stream. Return codes are not checked.
std::string rawDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Trims the deflateBound-sized buffer down to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ZIP archive of one deflated member (its content is not in the archive's bytes).
std::string makeZip(const std::string& name, const std::string& data) {
    // le16 appends the low byte first, and le32 appends the low half first. For example,
    // 0x04034b50 becomes the bytes 50 4b 03 04.
    auto le16 = [](std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); };
    auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); };
    // The CRC covers the uncompressed data, and both headers carry it.
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const std::string packed = rawDeflate(data);
    std::string body, dir;
    // Local file header: signature, version needed 20, flags 0, method 8 (deflate), then time and
    // date written together as one zero 32-bit value.
    le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 8), le32(body, 0);
    // CRC, then compressed size (packed), then uncompressed size (data).
    le32(body, crc), le32(body, uint32_t(packed.size())), le32(body, uint32_t(data.size()));
    // Name length and a zero extra-field length. The name and the packed bytes follow directly.
    le16(body, uint16_t(name.size())), le16(body, 0);
    body += name + packed;
    // Central directory header: signature, version made by, version needed, flags, method 8 and a
    // zero time/date.
    le32(dir, 0x02014b50), le16(dir, 20), le16(dir, 20), le16(dir, 0), le16(dir, 8), le32(dir, 0);
    le32(dir, crc), le32(dir, uint32_t(packed.size())), le32(dir, uint32_t(data.size()));
    // Name length, then zero extra length, comment length, start disk and internal attributes.
    le16(dir, uint16_t(name.size())), le16(dir, 0), le16(dir, 0), le16(dir, 0), le16(dir, 0);
    // Zero external attributes, and local header offset 0 because the only member starts at the
    // archive's first byte.
    le32(dir, 0), le32(dir, 0);
    dir += name;
    std::string out = body + dir;
    // End-of-central-directory record: both disk numbers 0, one entry on this disk and one in
    // total.
    le32(out, 0x06054b50), le16(out, 0), le16(out, 0), le16(out, 1), le16(out, 1);
    // The directory's size and its offset; the offset equals body.size() because the directory
    // follows the member at once. Comment length 0.
    le32(out, uint32_t(dir.size())), le32(out, uint32_t(body.size())), le16(out, 0);
    return out;
}

// Probes by creating a content-class fanotify group, which fails without the privilege to watch
// opens. The probe descriptor is closed at once.
bool mayWatchOpens() {
    const int fd = fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Opens every file `rounds` times in each of `processes` child processes; returns per
// file the opens refused (EPERM) and the opens that went through, summed over all.
struct Opens {
    // Per file index, the opens that failed with EPERM.
    std::vector<int> refused;
    // Per file index, the opens that succeeded and were read to the end.
    std::vector<int> allowed;
    // Stays true only if every child reported a full count buffer and exited with status 0.
    bool allEnded = true;
};
// Each child gets its own pipe and writes its whole count buffer once, just before _exit. The
// parent reads the children in order and sums their counts. Counts are chars, so each per-child
// counter can reach at most `rounds`.
Opens openFromProcesses(const std::vector<std::string>& files, int processes, int rounds) {
    std::vector<pid_t> children;
    std::vector<int> pipes;
    // The children allocate nothing: another thread may hold the allocator's lock at the
    // fork (sanitizer runtimes do not release theirs in the child).
    std::vector<std::vector<char>> counts(static_cast<size_t>(processes),
                                          std::vector<char>(files.size() * 2, 0));
    // If pipe fails, forking stops, but the children already started are still collected below.
    for (int p = 0; p < processes; ++p) {
        int fds[2];
        if (pipe(fds) != 0)
            break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            alarm(60);  // a lost answer must not hang the test
            std::vector<char>& result = counts[static_cast<size_t>(p)];
            char buffer[4096];
            for (int r = 0; r < rounds; ++r) {
                for (size_t i = 0; i < files.size(); ++i) {
                    // Each child starts at another file, so opens of one file overlap.
                    const size_t k = (i + static_cast<size_t>(p) * 7) % files.size();
                    // For example, with 40 files, child 2 begins at file 14 and wraps to file 0
                    // after file 39.
                    const int fd = open(files[k].c_str(), O_RDONLY);
                    if (fd < 0) {
                        // Only EPERM counts as a refusal. An open that fails for any other reason
                        // lands in neither vector.
                        result[k * 2] += errno == EPERM;
                        continue;
                    }
                    // Reads to the end so the whole content is read through the open descriptor.
                    while (read(fd, buffer, sizeof buffer) > 0) {
                    }
                    close(fd);
                    ++result[k * 2 + 1];
                }
            }
            // One write of the whole buffer. _exit skips atexit handlers and stdio flushing in the
            // child.
            [[maybe_unused]] ssize_t n = write(fds[1], result.data(), result.size());
            _exit(0);
        }
        // The parent drops its write end, so a read sees end-of-file if a child dies without
        // writing.
        close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }
    Opens opens{std::vector<int>(files.size()), std::vector<int>(files.size()), true};
    for (size_t c = 0; c < children.size(); ++c) {
        std::vector<char> result(files.size() * 2, 0);
        size_t got = 0;
        // A pipe read may return part of the buffer, so reads repeat until it is full or the pipe
        // ends or fails.
        while (got < result.size()) {
            const ssize_t n = read(pipes[c], result.data() + got, result.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(pipes[c]);
        int status = 0;
        // Reaps each child so its exit status can be checked.
        waitpid(children[c], &status, 0);
        opens.allEnded =
            opens.allEnded && got == result.size() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        for (size_t i = 0; i < files.size(); ++i) {
            // Missing bytes stay 0, so a child that reported nothing adds nothing to the sums.
            opens.refused[i] += result[i * 2];
            opens.allowed[i] += result[i * 2 + 1];
        }
    }
    return opens;
}

// Each test runs against a private copy of the scanner folder, and its engine configuration
// watches a fresh data folder. Options go to the process-wide singleton before start() builds the
// wrapper.
class OnAccessVerdictTest : public ::testing::Test {
protected:
    // Skips when qvapi.dll is not in the scanner path. The scanner folder is copied so that the
    // written qvoa.conf only affects this test. The options enable on-access scanning with
    // kThreads threads and notifications, and set actionoa 3, which the action table below maps to
    // DENY.
    void SetUp() override {
        if (!fs::exists(WS2S(getScannerPath()) + "/qvapi.dll"))
            GTEST_SKIP() << "the stand-in engine is not staged";
        CAVService::setServiceName(L"ScanwardenTest");
        // A no-op writer, so detections reach the event log file the tests read and not the system
        // log.
        kitbase::EventSource::setSyslogWriter([](int, const std::string&, const std::string&) {});
        scanner_ = testsupport::makeTempDir("scanner");
        fs::copy(WS2S(getScannerPath()), scanner_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        data_ = testsupport::makeTempDir("data");
        testsupport::writeFile(scanner_ + "/engine/qvoa.conf", "watch " + data_ + "\n");
        _Options& options = _Options::instance();
        options.setOptionNumeric(L"onaccess", 1);
        options.setOptionNumeric(L"apcmode", 0);
        options.setOptionNumeric(L"oascanthreads", static_cast<int>(kThreads));
        options.setOptionNumeric(L"allownotifications", 1);
        options.setOptionNumeric(L"notifyoadetection", 1);
        options.setOptionNumeric(L"actionoa", 3);
    }
    void TearDown() override {
        // The wrapper goes first, before the folder's mount is detached. MNT_DETACH lets the
        // unmount proceed even while the folder is still busy.
        wrapper_.reset();
        if (privateMount_)
            umount2(data_.c_str(), MNT_DETACH);
        setOnAccessQuarantine(nullptr);
        kitbase::EventSource::setSyslogWriter(nullptr);
    }

    // The library, scanner and engine folders all point at the private copy. When onaccess is not
    // 1, start ends after initialize, which the on-demand test relies on. Otherwise on-access
    // scanning is started and the injection entry is looked up in the loaded library.
    void start() {
        wrapper_ = std::make_unique<QVAPIScanner>(&_Options::instance());
        wrapper_->setLibraryFolder(S2WS(scanner_));
        wrapper_->setScannerFolder(S2WS(scanner_));
        wrapper_->setEngineFolder(S2WS(scanner_ + "/engine"));
        ASSERT_EQ(wrapper_->initialize(), 0);
        if (_Options::instance().getOptionNumeric(L"onaccess") != 1)
            return;
        ASSERT_TRUE(wrapper_->oaInitialized());
        ASSERT_EQ(wrapper_->QVAPI_OA_start_scan(), 0);
        inject_ = reinterpret_cast<QVAPI_OA_inject_access_t>(
            dlsym(wrapper_->libraryHandle(), "QVAPI_OA_inject_access"));
        ASSERT_NE(inject_, nullptr);
    }
    // Real opens are watched per mounted file system: the test's folder gets a file
    // system of its own, so the test sees no other watcher's opens and no other
    // watcher sees the test's (when it cannot mount, the folder stays as it is).
    void privateFolder() {
        // The tmpfs hides whatever was in data_, so callers mount it before creating files.
        // qvoa.conf names the path, so the mounted folder is watched. privateMount_ makes TearDown
        // unmount only what was mounted here.
        privateMount_ = mount("qvtest", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0;
    }
    // The verdict of an injected open by another process.
    int32_t access(const std::string& path) {
        // Starting at -1 keeps a verdict the engine never set apart from ALLOW and DENY.
        int32_t verdict = -1;
        EXPECT_EQ(inject_(S2WS(path).c_str(), kOtherPid, QVAPI_OA_ACCESS_OPEN, &verdict), 0);
        return verdict;
    }
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = data_ + "/" + name;
        // For example, "Skip/eicar.com" first creates data_/Skip.
        fs::create_directories(fs::path(path).parent_path());
        testsupport::writeFile(path, content);
        return path;
    }
    static std::string oaLog() { return testsupport::readFile(WS2S(getLogFolder()) + "/OA-Scan.log"); }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::string scanner_;
    std::string data_;
    // Reset before each restart and in TearDown.
    std::unique_ptr<QVAPIScanner> wrapper_;
    // Set only once on-access scanning has started.
    QVAPI_OA_inject_access_t inject_ = nullptr;
    bool privateMount_ = false;
};

}  // namespace

// Counters are read as baselines first because the statistics singleton persists across tests. The
// % sequences in the file name must appear literally in the log, the event log and the
// notification text.
TEST_F(OnAccessVerdictTest, CleanAllowedEicarDeniedWithAlertCountsAndNotification) {
    start();
    _Statistics& stats = _Statistics::getInstance();
    const uint32_t infected = stats.getCount(INFECTED), denied = stats.getCount(DENY);
    EXPECT_EQ(access(file("clean.txt", "nothing here\n")), QVAPI_OA_ALLOW);
    const std::string eicar = file("a%n%s.com", kEicar);
    EXPECT_EQ(access(eicar), QVAPI_OA_DENY);
    EXPECT_EQ(stats.getCount(INFECTED), infected + 1);
    EXPECT_EQ(stats.getCount(DENY), denied + 1);
    const std::string alert =
        "(OA) Detection:'" + eicar +
        "' : detection name 'Eicar-Test-Signature'; detected type 'test' -> Action:DENY";
    EXPECT_TRUE(has(oaLog(), alert)) << oaLog();
    EXPECT_TRUE(has(testsupport::readFile(kitbase::EventSource::logFilePath()), alert));
    EXPECT_EQ(CAVService::instance().lastNotification(),
              L"(Malware found in a%n%s.com: Eicar-Test-Signature (test). Access was denied.)");
    // Every on-access instance has its record on the on-access log.
    const std::shared_ptr<Trace> log = wrapper_->onAccessLog();
    // The local copy is one of the 2 + kThreads; with 4 threads the expected count is 6.
    EXPECT_EQ(log.use_count(), 2 + static_cast<long>(kThreads));
}

// The action number is written with setNumberInMemory(16, ...) before each case. Every action
// leaves the file's content unchanged. Action 7 lets the open through and logs an empty action
// name.
TEST_F(OnAccessVerdictTest, EveryActionThroughTheEngine) {
    const std::string quarantine = testsupport::makeTempDir("quarantine");
    _Quarantine::instance().setQuarantineFolder(S2WS(quarantine));
    start();
    const struct {
        int action;
        int32_t verdict;
        StatsEvents counter;
        const char* name;
    } cases[] = {
        {0, QVAPI_OA_ALLOW, FILES_ALLOWED, "ALLOW"}, {1, QVAPI_OA_DENY, MOVETOQUA, "QUARANTINE"},
        {2, QVAPI_OA_DENY, DELETED, "DELETE"},       {3, QVAPI_OA_DENY, DENY, "DENY"},
        {4, QVAPI_OA_DENY, RENAME, "RENAME"},        {7, QVAPI_OA_ALLOW, DETECTIONS, ""},
    };
    _Statistics& stats = _Statistics::getInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_TRUE(_Options::instance().setNumberInMemory(16, c.action));
        const std::string eicar = file("action" + std::to_string(c.action) + "/eicar.com", kEicar);
        // Baselines are taken per case, so each case checks only its own increments.
        const uint32_t infected = stats.getCount(INFECTED), counted = stats.getCount(c.counter);
        EXPECT_EQ(access(eicar), c.verdict);
        EXPECT_EQ(stats.getCount(INFECTED), infected + 1);
        // For the DETECTIONS case only the INFECTED increment is checked.
        if (c.counter != DETECTIONS) {
            EXPECT_EQ(stats.getCount(c.counter), counted + 1);
        }
        EXPECT_EQ(testsupport::readFile(eicar), kEicar);  // the file stays as it is
        EXPECT_TRUE(
            has(oaLog(),
                "(OA) Detection:'" + eicar +
                    "' : detection name 'Eicar-Test-Signature'; detected type 'test' -> Action:" + c.name));
    }
    size_t entries = 0;
    // Only the quarantine case (action 1) adds a .dat entry, so exactly one is expected.
    for (const auto& entry : fs::directory_iterator(quarantine))
        entries += entry.path().extension() == ".dat";
    EXPECT_EQ(entries, 1u);
}

// The whitelist entry data_/Skip lets its eicar.com through with a log line. The same file under
// "skip" is scanned and denied, which shows that the match is case-sensitive.
TEST_F(OnAccessVerdictTest, WhitelistedFolderIsSkippedCaseSensitively) {
    _Whitelist::instance().addList(S2WS(data_ + "/Skip"));
    start();
    EXPECT_EQ(access(file("Skip/eicar.com", kEicar)), QVAPI_OA_ALLOW);
    EXPECT_EQ(access(file("skip/eicar.com", kEicar)), QVAPI_OA_DENY);
    EXPECT_TRUE(has(oaLog(), "(OA) File " + data_ + "/Skip/eicar.com not scanned because it is whitelisted"));
}

// The two archive options are set opposite each other, and the verdict follows archivescanoa.
// On-demand on with on-access off gives ALLOW; the reverse gives DENY. Each case names its own
// archive.
TEST_F(OnAccessVerdictTest, ArchivesOnAccessFollowArchiveScanOA) {
    const struct {
        int onDemand;
        int onAccess;
        int32_t verdict;
    } cases[] = {{1, 0, QVAPI_OA_ALLOW}, {0, 1, QVAPI_OA_DENY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onAccess);
        _Options::instance().setOptionNumeric(L"archivescanod", c.onDemand);
        _Options::instance().setOptionNumeric(L"archivescanoa", c.onAccess);
        start();
        const std::string zip =
            file("box" + std::to_string(c.onAccess) + ".zip", makeZip("eicar.com", kEicar));
        EXPECT_EQ(access(zip), c.verdict);
        // The next start() builds a fresh wrapper that reads the case's new options.
        wrapper_.reset();
    }
}

// With onaccess 0, start() stops after initialize. An on-demand instance created from an all-zero
// init gets the current wrapper's callbacks bound to its record. It loses them on unregister, and
// current() is cleared when the wrapper is destroyed.
TEST_F(OnAccessVerdictTest, OnDemandInstancesGetTheCallbacksOfTheCurrentWrapper) {
    _Options::instance().setOptionNumeric(L"onaccess", 0);
    start();
    ASSERT_EQ(QVAPIScanner::current(), wrapper_.get());
    QVAPI_INSTANCE instance = nullptr;
    const QVAPI_INSTANCE_INIT init{};
    ASSERT_EQ(wrapper_->QVAPI_create_instance(&init, &instance), 0);
    ScanRecord record;
    initScanRecord(record);
    EXPECT_EQ(registerInstanceCallbacks(instance, &record), 0);
    EXPECT_EQ(record.instance, instance);
    const uint32_t infected = _Statistics::getInstance().getCount(INFECTED);
    EXPECT_EQ(wrapper_->scan(instance, &record, S2WS(file("od/eicar.com", kEicar))), 0);
    EXPECT_EQ(record.infectedCount, 1u);
    EXPECT_EQ(record.malwareName, L"Eicar-Test-Signature");
    EXPECT_EQ(_Statistics::getInstance().getCount(INFECTED), infected + 1);
    EXPECT_EQ(unregisterInstanceCallbacks(instance), 0);
    // Resets the record's counters so the second scan's malware count starts from zero.
    clearScanCounters(record);
    EXPECT_EQ(wrapper_->scan(instance, &record, S2WS(data_ + "/od/eicar.com")), 0);
    EXPECT_EQ(record.malwareCount, 0u);  // no callbacks any more
    wrapper_->QVAPI_release_instance(&instance);
    wrapper_.reset();
    EXPECT_EQ(QVAPIScanner::current(), nullptr);
}

TEST_F(OnAccessVerdictTest, AWrapperSetUpAgainWritesItsOnAccessLogAgain) {
    start();
    // initialize is called a second time on a running wrapper, and on-access scanning is started
    // again. The log line below shows the on-access log is written after that.
    ASSERT_EQ(wrapper_->initialize(), 0);  // taken down and set up again
    ASSERT_EQ(wrapper_->QVAPI_OA_start_scan(), 0);
    const std::string eicar = file("again/eicar.com", kEicar);
    EXPECT_EQ(access(eicar), QVAPI_OA_DENY);
    EXPECT_TRUE(has(oaLog(), "(OA) Detected file access is denied: '" + eicar + "'"));
}

TEST_F(OnAccessVerdictTest, RecordsKeepTheLogAndAreFreedWithTheirInstances) {
    start();
    std::weak_ptr<Trace> log = wrapper_->onAccessLog();
    // A weak_ptr adds no reference, leaving 1 + kThreads: one held by the wrapper and one per
    // thread's record.
    EXPECT_EQ(log.use_count(), 1 + static_cast<long>(kThreads));
    wrapper_.reset();
    EXPECT_TRUE(log.expired());
}

// Every fourth of the 40 files (0, 4, …, 36) is infected, making 10 bad files and 30 clean ones.
// Each file gets 8 × 3 = 24 opens. Bad files are refused all 24 times, so DENY grows by exactly
// the summed refusals, 240.
TEST_F(OnAccessVerdictTest, ManyProcessesOpenAtOnceAndNothingIsLost) {
    if (!mayWatchOpens())
        GTEST_SKIP() << "no privilege to watch file opens";
    privateFolder();
    start();
    std::vector<std::string> files;
    std::vector<bool> infected;
    for (int i = 0; i < 40; ++i) {
        const bool bad = i % 4 == 0;
        files.push_back(file("f" + std::to_string(i) + (bad ? ".com" : ".txt"),
                             bad ? kEicar : "clean file number " + std::to_string(i) + "\n"));
        infected.push_back(bad);
    }
    _Statistics& stats = _Statistics::getInstance();
    const uint32_t denied = stats.getCount(DENY);
    constexpr int kProcesses = 8, kRounds = 3;
    const Opens opens = openFromProcesses(files, kProcesses, kRounds);
    ASSERT_TRUE(opens.allEnded);
    int refusals = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(opens.refused[i], infected[i] ? kProcesses * kRounds : 0);
        EXPECT_EQ(opens.allowed[i], infected[i] ? 0 : kProcesses * kRounds);
        refusals += opens.refused[i];
    }
    EXPECT_EQ(stats.getCount(DENY), denied + static_cast<uint32_t>(refusals));
}

TEST_F(OnAccessVerdictTest, TheServicesOwnFileWorkDuringAVerdictNeverWaitsOnItself) {
    if (!mayWatchOpens())
        GTEST_SKIP() << "no privilege to watch file opens";
    // With a short time-out an open that waited for its own verdict would be let
    // through by the time-out instead of being refused.
    _Options::instance().setOptionNumeric(L"oascantimeout", 5);
    // actionoa 1 is the quarantine action in the action table above.
    _Options::instance().setOptionNumeric(L"actionoa", 1);
    // The quarantine folder lies in the watched folder: the manager's digest, copy and
    // index are opens of watched files by the service's own process.
    privateFolder();
    const std::string quarantine = data_ + "/quarantine";
    fs::create_directories(quarantine);
    _Quarantine::instance().setQuarantineFolder(S2WS(quarantine));
    start();
    std::vector<std::string> files;
    // Each file gets a different number of trailing spaces, so each has distinct content, and one
    // quarantine entry per file is expected.
    for (int i = 0; i < 12; ++i)
        files.push_back(
            file("move/eicar" + std::to_string(i) + ".com", kEicar + std::string(size_t(i), ' ')));
    const uint32_t moved = _Statistics::getInstance().getCount(MOVETOQUA);
    const auto begin = std::chrono::steady_clock::now();
    // More openers than workers: every worker is inside a quarantine move at once.
    const Opens opens = openFromProcesses(files, 8, 1);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(opens.allEnded);
    for (size_t i = 0; i < files.size(); ++i) {
        // 8 openers × 1 round = 8 refusals per file.
        EXPECT_EQ(opens.refused[i], 8) << files[i];
        EXPECT_TRUE(fs::exists(files[i]));  // the source stays
    }
    // A total of 4 seconds is the bound the test uses to tell a refusal from an open that would
    // have been let through by the time-out.
    EXPECT_LT(took, std::chrono::seconds(4));
    // At least one move per file is required; the check allows more.
    EXPECT_GE(_Statistics::getInstance().getCount(MOVETOQUA), moved + static_cast<uint32_t>(files.size()));
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(quarantine))
        entries += entry.path().extension() == ".dat";
    EXPECT_EQ(entries, files.size());
    EXPECT_TRUE(has(oaLog(), "Action:QUARANTINE"));
    // No quarantine move may have failed during the verdicts.
    EXPECT_FALSE(has(oaLog(), "Cannot move"));
}
