/*
 * Tests the log cleaner on a real log folder, with file times set by hand and a clock passed to
 * the constructor, so no age decision depends on the machine's time. Each pass is checked both by
 * which files remain and by the lines it writes to the service trace. The fixture reads those
 * lines by closing and reopening the trace. The last test runs the cleaner as a thread with a
 * shortened step, to show that it waits before its first pass and stops promptly.
 */
#include "scanwarden/log_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kitbase/core/datetime.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "support/test_root.h"

namespace {

// Far beyond 2038: times are 64-bit all the way into the records.
constexpr int64_t kNow = 5000000000LL;

class LogCleanerTest : public ::testing::Test {
protected:
    // The trace goes to a file in a fresh temp folder, so records() sees only this test's lines;
    // TearDown closes it.
    void SetUp() override {
        traceFile_ = testsupport::makeTempDir("trace") + "/service.log";
        __trace__._inittrace(S2WS(traceFile_), TRACE_DEBUG, false, false, false);
        logs_ = WS2S(getLogFolder());
    }
    void TearDown() override { __trace__._closetrace(false); }

    // A log file last changed at `time`.
    std::string logFile(const std::string& name, int64_t time) {
        const std::string path = logs_ + "/" + name;
        testsupport::writeFile(path, "records\n");
        setTime(path, time);
        return path;
    }
    // Sets access and modification time to the same whole second. An ASSERT inside a void helper
    // returns only from the helper, so a failure is recorded but the caller carries on.
    static void setTime(const std::string& path, int64_t time) {
        timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static bool exists(const std::string& path) {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0;
    }
    // Closing flushes the trace so the read is complete. Reopening lets later steps and the
    // cleaner keep writing to the same file.
    std::string records() {
        __trace__._closetrace(false);
        std::string text = testsupport::readFile(traceFile_);
        __trace__._inittrace(S2WS(traceFile_), TRACE_DEBUG, false, false, false);
        return text;
    }
    static void expectRecord(const std::string& text, const std::wstring& record) {
        EXPECT_NE(text.find(WS2S(record)), std::string::npos) << WS2S(record);
    }

    std::string traceFile_;
    std::string logs_;
};

TEST_F(LogCleanerTest, FilesSevenDaysOldAreDeletedYoungerAndFutureOnesStay) {
    struct Case {
        std::string name;
        int64_t time;
        bool deleted;
    };
    // A file is old when now minus its time is at least 604800 seconds, which is seven days.
    // Product.log1, at exactly that age, goes; Product.log3, one second younger, stays. A future
    // time gives a negative age, so that file stays too. Only Product.log followed by at most one
    // character is a candidate.
    const Case cases[] = {
        {"Product.log1", kNow - 604800, true},    // exactly seven days
        {"Product.log2", kNow - 900000, true},    // older
        {"Product.log3", kNow - 604799, false},   // one second younger
        {"Product.log4", kNow + 86400, false},    // in the future
        {"Product.log", kNow - 900000, true},     // "?" also matches nothing
        {"Product.log10", kNow - 900000, false},  // not a name of the pattern
        {"notes.txt", kNow - 900000, false},
    };
    for (const auto& c : cases)
        logFile(c.name, c.time);
    LogCleaner cleaner([] { return kNow; });
    cleaner.clean();
    for (const auto& c : cases)
        EXPECT_EQ(exists(logs_ + "/" + c.name), !c.deleted) << c.name;

    const std::string text = records();
    // wctime is given the address of a variable that holds kNow.
    const long long now = kNow;
    const std::wstring old = S2WS(logs_ + "/Product.log1");
    const std::wstring young = S2WS(logs_ + "/Product.log3");
    const std::wstring future = S2WS(logs_ + "/Product.log4");
    expectRecord(text, L"Checking the log files...");
    expectRecord(text, L"Now is: 5000000000 - " + wctime(&now));
    // 4999395200 is 5000000000 minus 604800, the time set on Product.log1.
    expectRecord(text, L"File " + old + L" has time: 4999395200");
    expectRecord(text, L"LogCleanup: File " + old +
                           L" is older than 7 days. It will be erased (now:5000000000 - created:4999395200)");
    expectRecord(text, L"File " + old + L" erased as part of auto Log Cleanup (after 7 days)");
    expectRecord(text, L"LogCleanup: File " + young + L" is NOT older than 7 days. It will NOT be erased");
    expectRecord(text, L"LogCleanup: File " + future + L" is NOT older than 7 days. It will NOT be erased");
}

TEST_F(LogCleanerTest, ALogATraceHoldsOpenIsNotDeletedAndTheFailureIsRecorded) {
    // A file still held open by a Trace is reported as not erased and keeps working for its
    // writer. Product.log5, whose time is 0, is neither aged nor erased; it is only reported.
    const std::string path = logs_ + "/OA-Scan.log";
    Trace scanLog;
    scanLog._inittrace(S2WS(path), TRACE_INFO, false, false, false);
    setTime(path, kNow - 10 * 86400);
    const std::string unreadable = logFile("Product.log5", 0);  // no usable time

    LogCleaner cleaner([] { return kNow; });
    cleaner.clean();
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(exists(unreadable));
    scanLog.info(L"written after the cleaning");
    scanLog._closetrace(false);
    EXPECT_NE(testsupport::readFile(path).find("written after the cleaning"), std::string::npos);

    const std::string text = records();
    expectRecord(text, L"[ERROR]");
    expectRecord(text, L"File " + S2WS(path) + L" could not be erased as part of auto Log Cleanup. Code 32");
    expectRecord(text, L"Could not retrieve the last modification time of file " + S2WS(unreadable));

    // Closed, it goes at the next pass.
    cleaner.clean();
    EXPECT_FALSE(exists(path));
}

TEST_F(LogCleanerTest, AnEmptyFolderIsCheckedWithoutATime) {
    // With no log files, the pass still announces itself but never records the current time.
    LogCleaner cleaner([] { return kNow; });
    cleaner.clean();
    const std::string text = records();
    expectRecord(text, L"Checking the log files...");
    EXPECT_EQ(text.find("Now is:"), std::string::npos);
}

TEST_F(LogCleanerTest, TheThreadWaitsFirstThenCleansAndStopsPromptly) {
    // With 1 ms steps the file is still there after 300 ms, then it is expected to go within five
    // more seconds of polling. stop() must return in under 500 ms with the thread finished. A
    // single clock read shows that exactly one pass ran before the next wait.
    const std::string old = logFile("Product.log6", kNow - 604800);
    std::atomic<int> clockReads{0};
    LogCleaner cleaner([&clockReads] {
        ++clockReads;
        return kNow;
    });
    EXPECT_EQ(cleaner.getName(), L"LogCleaner");
    cleaner.setStepTime(std::chrono::milliseconds(1));  // 900 steps before the first pass
    ASSERT_EQ(cleaner.run(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(old));  // still in the first wait
    for (int i = 0; i < 500 && exists(old); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exists(old));
    const auto begin = std::chrono::steady_clock::now();
    cleaner.stop();
    EXPECT_TRUE(cleaner.isFinished());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(clockReads.load(), 1);  // one pass, then the hourly wait
}

}  // namespace
