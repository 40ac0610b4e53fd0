#include "kitbase/platform/held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"
#include "support/test_root.h"

namespace {

using kitbase::deleteFile;

bool exists(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(HeldFilesTest, DeleteReportsWhyAFileStays) {
    const std::string dir = testsupport::makeTempDir();
    struct Case {
        std::string path;
        DWORD error;
    };
    const Case cases[] = {
        {dir + "/missing.log", ERROR_FILE_NOT_FOUND},
        {dir, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(deleteFile(c.path)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    testsupport::writeFile(dir + "/plain.log", "x");
    EXPECT_TRUE(deleteFile(dir + "/plain.log"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(exists(dir + "/plain.log"));
}

TEST(HeldFilesTest, AHeldFileIsRefusedUnderEveryNameUntilEveryHoldIsReleased) {
    const std::string dir = testsupport::makeTempDir();
    const std::string path = dir + "/held.log";
    const int fd =
        kitbase::openHeldFile([&] { return open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600); });
    ASSERT_GE(fd, 0);
    kitbase::holdFile(fd);  // a second hold of the same file
    EXPECT_TRUE(kitbase::isFileHeld(path));

    EXPECT_FALSE(deleteFile(path));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(rename(path.c_str(), (path + "1").c_str()), 0);
    EXPECT_FALSE(deleteFile(path + "1"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Another name of the same file is the same file.
    ASSERT_EQ(link((path + "1").c_str(), (path + "2").c_str()), 0);
    EXPECT_FALSE(deleteFile(path + "2"));

    kitbase::releaseHeldFile(fd);
    EXPECT_FALSE(deleteFile(path + "1"));
    kitbase::releaseHeldFile(fd);
    EXPECT_FALSE(kitbase::isFileHeld(path + "1"));
    EXPECT_TRUE(deleteFile(path + "1"));
    EXPECT_TRUE(deleteFile(path + "2"));
    close(fd);
}

TEST(HeldFilesTest, ATraceHoldsItsLogWhileItIsOpen) {
    const std::string dir = testsupport::makeTempDir();
    const std::string path = dir + "/scan.log";
    Trace trace;
    trace._inittrace(S2WS(path), TRACE_INFO, false, false, false);
    ASSERT_TRUE(exists(path));
    EXPECT_FALSE(deleteFile(path));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    trace.info(L"still written");
    trace._closetrace(true);
    EXPECT_NE(testsupport::readFile(path).find("still written"), std::string::npos);
    EXPECT_TRUE(deleteFile(path));
}

TEST(HeldFilesTest, ARotatedLogIsLetGoAndTheNewOneHeld) {
    const std::string dir = testsupport::makeTempDir();
    const std::string path = dir + "/ring.log";
    testsupport::writeFile(path, "old run\n");
    Trace trace;
    // At start the earlier log moves to ring.log0 and a fresh ring.log is opened.
    trace._inittrace(S2WS(path), TRACE_INFO, false, true, false);
    ASSERT_TRUE(exists(path + "0"));
    EXPECT_TRUE(kitbase::isFileHeld(path));
    EXPECT_FALSE(kitbase::isFileHeld(path + "0"));
    EXPECT_TRUE(deleteFile(path + "0"));
    trace._closetrace(false);
}

}  // namespace
