#include "kitbase/platform/user_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/platform/roots.h"
#include "kitbase/platform/spawner.h"
#include "kitbase/platform/winerror.h"
#include "support/test_root.h"

namespace {

using kitbase::UserAccount;
using kitbase::UserSession;

void writeRecord(const std::string& kind, const std::string& name, const std::string& content) {
    const std::string folder = kitbase::sessionRecordsFolder() + "/" + kind;
    ASSERT_TRUE(kitbase::ensureFolder(folder));
    testsupport::writeFile(folder + "/" + name, "# This is private data. Do not parse.\n" + content);
}

const char* const kLocalX11 =
    "UID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\n"
    "DISPLAY=:0\nREMOTE=0\n";

TEST(UserSessionTest, TheActiveLocalUserSessionIsChosenFromTheRecords) {
    struct Case {
        const char* what;
        std::string record;
        bool found;
    };
    const Case cases[] = {
        {"graphical", kLocalX11, true},
        {"console", "UID=1000\nACTIVE=1\nTYPE=tty\nCLASS=user\nSEAT=seat0\n", true},
        {"state only", "UID=1000\nSTATE=active\nTYPE=wayland\nSEAT=seat0\n", true},
        {"inactive", "UID=1000\nACTIVE=0\nSTATE=online\nTYPE=x11\nCLASS=user\nSEAT=seat0\n", false},
        {"greeter", "UID=120\nACTIVE=1\nTYPE=x11\nCLASS=greeter\nSEAT=seat0\n", false},
        {"remote", "UID=1000\nACTIVE=1\nTYPE=tty\nCLASS=user\nREMOTE=1\nSEAT=seat0\n", false},
        {"no seat (ssh)", "UID=1000\nACTIVE=1\nTYPE=tty\nCLASS=user\n", false},
        {"no display type", "UID=1000\nACTIVE=1\nTYPE=unspecified\nCLASS=user\nSEAT=seat0\n", false},
        {"bad uid", "UID=alice\nACTIVE=1\nTYPE=tty\nCLASS=user\nSEAT=seat0\n", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(kitbase::sessionRecordsFolder());
        writeRecord("sessions", "7", c.record);
        UserSession session;
        EXPECT_EQ(kitbase::findActiveUserSession(session), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(session.id, 7u) << c.what;
            EXPECT_EQ(session.uid, 1000u) << c.what;
        }
    }
}

TEST(UserSessionTest, TheFirstSessionByIdWinsAndCarriesItsDisplayAndRuntimeFolder) {
    const std::string runtime = testsupport::makeTempDir("runtime");
    writeRecord("sessions", "12", kLocalX11);
    writeRecord("sessions", "9", "UID=1001\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat1\nDISPLAY=:1\n");
    writeRecord("sessions", "c3", kLocalX11);  // not a number: not a session we can name
    writeRecord("sessions", "2", "UID=1002\nACTIVE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\n");
    writeRecord("users", "1001", "NAME=bob\nRUNTIME=" + runtime + "\n");
    UserSession session;
    ASSERT_TRUE(kitbase::findActiveUserSession(session));
    EXPECT_EQ(session.id, 9u);
    EXPECT_EQ(session.uid, 1001u);
    EXPECT_EQ(session.display, ":1");
    EXPECT_EQ(session.runtimeFolder, runtime);
    UserSession byId;
    ASSERT_TRUE(kitbase::findUserSession(12, byId));
    EXPECT_EQ(byId.uid, 1000u);
    EXPECT_EQ(byId.runtimeFolder, "");
    EXPECT_FALSE(kitbase::findUserSession(2, byId));  // not active
    EXPECT_FALSE(kitbase::findUserSession(44, byId));
}

TEST(UserSessionTest, NoRecordedSessionMeansNoActiveSession) {
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::sessionRecordsFolder() + "/sessions"));
    UserSession session;
    EXPECT_FALSE(kitbase::findActiveUserSession(session));
}

void writeUtmp(const std::vector<utmp>& entries) {
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::machineRoot() + "/sessions"));
    std::ofstream out(kitbase::utmpFilePath(), std::ios::binary);
    for (const auto& e : entries)
        out.write(reinterpret_cast<const char*>(&e), sizeof e);
}

utmp login(const char* user, const char* line, const char* host, pid_t pid, int32_t session) {
    utmp e;
    memset(&e, 0, sizeof e);
    e.ut_type = USER_PROCESS;
    e.ut_pid = pid;
    e.ut_session = session;
    strncpy(e.ut_user, user, sizeof e.ut_user);
    strncpy(e.ut_line, line, sizeof e.ut_line);
    strncpy(e.ut_host, host, sizeof e.ut_host);
    return e;
}

TEST(UserSessionTest, WithoutLoginManagerRecordsTheConsoleLoginOfUtmpCounts) {
    const std::string root = kitbase::machineRoot();
    ASSERT_TRUE(kitbase::ensureFolder(root + "/etc"));
    testsupport::writeFile(root + "/etc/passwd", "carol:x:1500:1500:Carol:/home/carol:/bin/zsh\n");
    pid_t alive = getpid();
    utmp dead = login("carol", "tty1", "", 0x7ffffff0, 0);
    utmp boot = login("carol", "tty2", "", alive, 0);
    boot.ut_type = LOGIN_PROCESS;
    writeUtmp({
        dead,                                           // the login process is gone
        boot,                                           // not a user login
        login("carol", "pts/0", "10.0.0.5", alive, 0),  // remote
        login("nobody-known", "tty3", "", alive, 0),    // no such account
        login("carol", ":0", ":0", alive, 4711),
    });
    UserSession session;
    ASSERT_TRUE(kitbase::findActiveUserSession(session));
    EXPECT_EQ(session.id, 4711u);
    EXPECT_EQ(session.uid, 1500u);
    EXPECT_EQ(session.display, ":0");
    EXPECT_TRUE(kitbase::findUserSession(4711, session));
    EXPECT_FALSE(kitbase::findUserSession(alive, session));
}

TEST(UserSessionTest, AccountsComeFromTheRootsAccountFiles) {
    const std::string root = kitbase::machineRoot();
    ASSERT_TRUE(kitbase::ensureFolder(root + "/etc"));
    testsupport::writeFile(root + "/etc/passwd",
                           "root:x:0:0:root:/root:/bin/bash\ndave:x:2000:2001:Dave:/home/dave:/bin/sh\n");
    testsupport::writeFile(root + "/etc/group",
                           "dave:x:2001:\naudio:x:29:dave,eve\nvideo:x:44:eve\n"
                           "plugdev:x:46:dave\n");
    UserAccount account;
    ASSERT_TRUE(kitbase::lookupUserAccount(2000u, account));
    EXPECT_EQ(account.name, "dave");
    EXPECT_EQ(account.gid, 2001u);
    EXPECT_EQ(account.home, "/home/dave");
    EXPECT_EQ(account.shell, "/bin/sh");
    EXPECT_EQ(account.groups, (std::vector<gid_t>{2001, 29, 46}));
    ASSERT_TRUE(kitbase::lookupUserAccount(std::string("root"), account));
    EXPECT_EQ(account.uid, 0u);
    EXPECT_FALSE(kitbase::lookupUserAccount(3000u, account));
    EXPECT_FALSE(kitbase::lookupUserAccount(std::string(""), account));
}

TEST(UserSessionTest, TheEnvironmentIsTheBaseOverlaidWithTheUsersAndTheSessions) {
    UserSession session;
    session.display = ":1";
    session.runtimeFolder = "/run/user/1000";
    UserAccount account;
    account.name = "alice";
    account.home = "/home/alice";
    account.shell = "/bin/bash";
    const std::vector<std::string> base = {
        "PATH=/usr/bin",   "HOME=/root", "USER=root", "LOGNAME=root", "WAYLAND_DISPLAY=wayland-9",
        "KITBASE_ROOT=/x", "NOVALUE"};
    const std::vector<std::string> expected = {
        "PATH=/usr/bin", "KITBASE_ROOT=/x", "NOVALUE",         "HOME=/home/alice",
        "USER=alice",    "LOGNAME=alice",   "SHELL=/bin/bash", "XDG_RUNTIME_DIR=/run/user/1000",
        "DISPLAY=:1",
    };
    EXPECT_EQ(kitbase::sessionEnvironment(session, account, base), expected);
}

// Waits up to five seconds for a file to have content.
std::string awaitFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::string content = testsupport::readFile(path);
        if (!content.empty() && content.back() == '\n' && content.find("end") != std::string::npos)
            return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testsupport::readFile(path);
}

TEST(UserSessionTest, AProgramStartsAsTheUserWithItsGroupsEnvironmentAndFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(chmod(testsupport::testRoot().c_str(), 0755), 0);
    const std::string home = testsupport::makeTempDir("home");
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 4242, 4343), 0);
    kitbase::SpawnIdentity identity;
    identity.uid = 4242;
    identity.gid = 4343;
    identity.groups = {4343, 4444};
    identity.environment = {"HOME=" + home, "PATH=/usr/bin:/bin", "GREETING=hello"};
    pid_t pid = 0;
    ASSERT_TRUE(
        kitbase::spawnDetached("/bin/sh -c \"{ id -u; id -g; id -G; pwd; echo $GREETING $HOME "
                               "${KITBASE_ROOT:-unset}; echo end; } > out\"",
                               home, &pid, &identity));
    const std::string out = awaitFile(home + "/out");
    // Nothing of the caller's environment but what the identity gives.
    EXPECT_EQ(out, "4242\n4343\n4343 4444\n" + home + "\nhello " + home + " unset\nend\n");
    struct stat st = {};
    ASSERT_EQ(stat((home + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
}

TEST(UserSessionTest, TheUsersRightsApplyToItsWorkingFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(chmod(testsupport::testRoot().c_str(), 0755), 0);
    const std::string rootOnly = testsupport::makeTempDir("private");
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    kitbase::SpawnIdentity identity;
    identity.uid = 4242;
    identity.gid = 4343;
    EXPECT_FALSE(kitbase::spawnDetached("/bin/true", rootOnly, nullptr, &identity));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

}  // namespace
