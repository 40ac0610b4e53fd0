#include "kitbase/platform/folder_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "kitbase/platform/known_folders.h"
#include "kitbase/platform/roots.h"
#include "support/test_root.h"

using testsupport::makeTempDir;
using testsupport::writeFile;

namespace {

TEST(FolderReader, ListsEntriesWithTheirKindWithoutFollowingLinks) {
    const std::string dir = makeTempDir("list");
    writeFile(dir + "/file", "x");
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink((dir + "/sub").c_str(), (dir + "/to-sub").c_str()));
    ASSERT_EQ(0, symlink((dir + "/file").c_str(), (dir + "/to-file").c_str()));
    ASSERT_EQ(0, symlink("/nowhere", (dir + "/dangling").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));

    kitbase::FolderReader reader(dir);
    ASSERT_TRUE(reader.good());
    std::map<std::string, std::pair<kitbase::EntryKind, kitbase::EntryKind>> seen;
    kitbase::FolderEntry e;
    while (reader.next(e))
        seen[e.name] = {e.kind, e.target};
    using K = kitbase::EntryKind;
    const std::map<std::string, std::pair<K, K>> expected = {
        {"file", {K::File, K::Unknown}},     {"sub", {K::Folder, K::Unknown}},
        {"to-sub", {K::Link, K::Folder}},    {"to-file", {K::Link, K::File}},
        {"dangling", {K::Link, K::Unknown}}, {"fifo", {K::Other, K::Unknown}},
    };
    EXPECT_EQ(expected, seen);
}

TEST(FolderReader, OpensALinkedFolderOnlyWhenAsked) {
    const std::string dir = makeTempDir("top");
    ASSERT_EQ(0, symlink(dir.c_str(), (dir + "-link").c_str()));
    EXPECT_FALSE(kitbase::FolderReader(dir + "-link").good());
    EXPECT_TRUE(kitbase::FolderReader(dir + "-link", true).good());
    EXPECT_FALSE(kitbase::FolderReader(dir + "/missing").good());
    unlink((dir + "-link").c_str());
}

TEST(FileSystemKind, NamesPseudoFileSystems) {
    EXPECT_EQ("proc", kitbase::fileSystemKind("/proc"));
    EXPECT_TRUE(kitbase::isPseudoFileSystem("proc"));
    EXPECT_TRUE(kitbase::isPseudoFileSystem("sysfs"));
    EXPECT_TRUE(kitbase::isPseudoFileSystem("devtmpfs"));
    EXPECT_TRUE(kitbase::isPseudoFileSystem("cgroup2"));
    EXPECT_FALSE(kitbase::isPseudoFileSystem("ext4"));
    EXPECT_FALSE(kitbase::isPseudoFileSystem(kitbase::fileSystemKind(makeTempDir("real"))));
    EXPECT_EQ("", kitbase::fileSystemKind("/no/such/path"));
}

TEST(KnownFolders, FollowTheMachineRoot) {
    const std::string root = kitbase::machineRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root + "/Windows", kitbase::windowsFolder());
    EXPECT_EQ(root + "/", kitbase::bootDriveFolder());
    EXPECT_EQ(std::vector<std::string>{root + "/"}, kitbase::logicalDrives());
}

TEST(KnownFolders, RealMachineDrivesAreTheRootFolder) {
    const std::string root = kitbase::machineRoot();
    unsetenv("KITBASE_ROOT");
    const auto drives = kitbase::logicalDrives();
    const std::string windows = kitbase::windowsFolder();
    const std::string boot = kitbase::bootDriveFolder();
    setenv("KITBASE_ROOT", root.c_str(), 1);
    EXPECT_EQ("/usr", windows);
    EXPECT_EQ("/", boot);
    EXPECT_EQ(std::vector<std::string>{"/"}, drives);
}

}  // namespace
