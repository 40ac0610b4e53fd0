// The exclusion list: which entries are taken, and which paths they exclude.
#include "scanwarden/whitelist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "support/test_root.h"

namespace {

// The global trace in a file of its own.
class WhitelistTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = testsupport::makeTempDir("log") + "/trace.log";
        // Closing first drops any trace left open by an earlier test, so each test writes into a
        // fresh file of its own.
        __trace__._closetrace(false);
        __trace__._inittrace(S2WS(log_), TRACE_DEBUG, false, false, false);
    }
    void TearDown() override { __trace__._closetrace(false); }
    bool logged(const std::string& line) const {
        // Reads the whole log on every call, so a test can match a line written at any earlier
        // point.
        return testsupport::readFile(log_).find(line) != std::string::npos;
    }

    // Each test gets a new, empty list, so the counts checked below start from zero.
    _Whitelist list_;
    std::string log_;
};

}  // namespace

// The table is run in order against one list, so an entry can be refused as a duplicate of an
// earlier row. For example, "/Srv/Data/" loses its trailing slash and then equals "/Srv/Data".
TEST_F(WhitelistTest, EntriesTakenAndRefused) {
    setenv("KB_TEST_TOOLS", "/Opt/Tools", 1);
    const struct {
        const wchar_t* entry;
        bool added;
        const char* line;
    } cases[] = {
        {L"/Srv/Data", true, "Object /Srv/Data was added in the whitelist"},
        {L"/Srv/Data/", false, "Object /Srv/Data was NOT added in the whitelist"},
        {L"/srv/data", true, "Object /srv/data was added in the whitelist"},
        {L"/tmp/*.exe", false,
         "Exception list: Ignoring string because an invalid character was found:/tmp/*.exe"},
        {L"/tmp/a?", false, "Exception list: Ignoring string because an invalid character was found:/tmp/a?"},
        {L"temp/x", false, "Exception list: Ignoring string because a relative path was found:temp/x"},
        {L"%KB_TEST_TOOLS%/bin", true, "Object /Opt/Tools/bin was added in the whitelist"},
        {L"%kb_test_tools%/lib", true, "Object /Opt/Tools/lib was added in the whitelist"},
        {L"%KB_TEST_TOOLS", false,
         "Exception list: Ignoring invalid environment string (not terminated):%KB_TEST_TOOLS"},
        {L"%KB_NOT_SET_ANYWHERE%/x", false,
         "Exception list: Ignoring invalid environment string (not found):%KB_NOT_SET_ANYWHERE%/x"},
        {L"/a%KB_TEST_TOOLS%", false,
         "Exception list: Ignoring invalid environment string (not found):/a%KB_TEST_TOOLS%"},
        {L"/", true,
         "Attention: Are you trying to whitelist an entire drive or server ? This can be dangerous! Path:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WS2S(c.entry));
        // Each single add runs with the list's own mutex held, while addList below is called
        // without it.
        std::lock_guard<std::mutex> guard(list_.mutex());
        EXPECT_EQ(list_.add(c.entry), c.added);
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // The five entries taken are /Srv/Data, /srv/data, /Opt/Tools/bin, /Opt/Tools/lib and /. The
    // warning on "/" still lets the entry in.
    EXPECT_EQ(list_.size(), 5u);
}

TEST_F(WhitelistTest, ListsAndSingleEntries) {
    // An empty list adds nothing, and a repeated entry counts as zero.
    EXPECT_EQ(list_.addList(L""), 0u);
    EXPECT_EQ(list_.addList(L"/opt/one"), 1u);
    EXPECT_EQ(list_.addList(L"/opt/one"), 0u);
    // A list answers the size of the set; a bad entry does not stop the others.
    EXPECT_EQ(list_.addList(L"/opt/two;/tmp/*.x;/opt/three;"), 3u);
    EXPECT_TRUE(logged("Adding 3 elements in the whitelist"));
    // Both entries are already present, so this call adds nothing and still answers 3, the size of
    // the set.
    EXPECT_EQ(list_.addList(L"/opt/two;/opt/three"), 3u);
    EXPECT_TRUE(list_.isWhitelisted(L"/opt/three"));
    EXPECT_FALSE(list_.isWhitelisted(L"/tmp/a.x"));
}

TEST_F(WhitelistTest, PathsMatchAtFolderBoundaries) {
    const std::wstring program = L"/opt/scanwarden/scanwarden.exe";
    // "/Data/Share/" is stored with its trailing slash, yet the cases below expect "/Data/Share"
    // itself to be excluded.
    list_.addList(L"/tmp;/Data/Share/;" + program);
    const struct {
        const wchar_t* path;
        bool excluded;
    } cases[] = {
        {L"/tmp", true},
        {L"/tmp/x", true},
        {L"/tmp/deep/er/file", true},
        // Names compare case-sensitively, as the file system compares them.
        {L"/TMP/X", false},
        {L"/Data/Share/f", true},
        {L"/tmpfoo", false},
        {L"/tmp.d/x", false},
        {L"/tm", false},
        {L"/Data/Share", true},
        {L"/data/share", false},
        {L"/data/share/f", false},
        {L"/Data/Shared/f", false},
        {L"/opt/scanwarden/scanwarden.exe", true},
        {L"/opt/scanwarden/scanwarden.exe.bak", false},
        {L"/opt/scanwarden/other.exe", false},
        {L"/opt/scanwarden", false},
        {L"", false},
    };
    // A prefix only counts at a '/' boundary or on an exact match. So "/tmpfoo" and "/tm" stay in,
    // and a file entry excludes only that exact file.
    for (const auto& c : cases)
        EXPECT_EQ(list_.isWhitelisted(c.path), c.excluded) << WS2S(c.path);
}

TEST_F(WhitelistTest, RootExcludesEverythingAndEmptyListNothing) {
    // With nothing on the list, no path is excluded.
    EXPECT_FALSE(list_.isWhitelisted(L"/etc/passwd"));
    list_.addList(L"/");
    EXPECT_TRUE(list_.isWhitelisted(L"/etc/passwd"));
    EXPECT_TRUE(list_.isWhitelisted(L"/"));
}

TEST_F(WhitelistTest, ScanLogGetsTheCheck) {
    const std::string scanLogPath = testsupport::makeTempDir("scan") + "/scan.log";
    Trace scanLog;
    // This separate trace, at explain level, is passed to isWhitelisted and receives the
    // per-object check lines.
    scanLog._inittrace(S2WS(scanLogPath), TRACE_EXPLAIN, false, false, false);
    list_.addList(L"/srv");
    EXPECT_TRUE(list_.isWhitelisted(L"/srv/a", &scanLog));
    EXPECT_FALSE(list_.isWhitelisted(L"/var/b", &scanLog));
    // The trace is closed before reading, so the file holds every line the checks wrote.
    scanLog._closetrace(false);
    const std::string text = testsupport::readFile(scanLogPath);
    EXPECT_NE(text.find("Whitelist: checking Object '/srv/a'"), std::string::npos);
    EXPECT_NE(text.find("Object /srv/a not scanned because it was found in the whitelist:"),
              std::string::npos);
    EXPECT_NE(text.find("Object /var/b not found in the whitelist:"), std::string::npos);
}
