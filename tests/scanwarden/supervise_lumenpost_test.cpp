#include "scanwarden/supervise_lumenpost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kitbase/core/folders.h"
#include "kitbase/core/kernel_objects.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/roots.h"
#include "kitbase/platform/user_session.h"
#include "kitbase/platform/winerror.h"
#include "scanwarden/user_session.h"
#include "support/test_root.h"

namespace {

constexpr DWORD kSession = 5;

// Waits up to five seconds for the condition.
template <class Condition>
bool eventually(const Condition& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool trayRunning() {
    Mutex tray(SuperviseLumenpost::kTrayMutex);
    return tray.checkIfExists();
}

class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tray program finds its data folder through the user's home alone.
        unsetenv("XDG_DATA_HOME");
        root_ = kitbase::machineRoot();
        home_ = testsupport::makeTempDir("home");
        ASSERT_TRUE(kitbase::ensureFolder(root_ + "/etc"));
        traceFile_ = testsupport::makeTempDir("trace") + "/service.log";
        __trace__._inittrace(S2WS(traceFile_), TRACE_DEBUG, false, false, false);
    }
    void TearDown() override {
        stopTray();
        __trace__._closetrace(false);
    }

    // The account of the user and a session record of that user, logged on at seat0.
    void logOn(uid_t uid, const std::string& name, const std::string& home, const std::string& extra = "") {
        testsupport::writeFile(root_ + "/etc/passwd", name + ":x:" + std::to_string(uid) + ":" +
                                                          std::to_string(uid) + "::" + home + ":/bin/sh\n");
        const std::string records = kitbase::sessionRecordsFolder() + "/sessions";
        ASSERT_TRUE(kitbase::ensureFolder(records));
        testsupport::writeFile(
            records + "/" + std::to_string(kSession),
            "UID=" + std::to_string(uid) + "\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\n" + extra);
    }
    std::string trayLog() const {
        return testsupport::readFile(home_ + "/.local/share/" + WS2S(getproductName()) + "/lumenpost.log");
    }
    // Ends the tray program this test started (its process id is in its log, which
    // it writes right after taking its mutex).
    void stopTray() {
        if (!trayRunning())
            return;
        std::string log;
        eventually([&] {
            log = trayLog();
            return log.find("PID ") != std::string::npos;
        });
        auto at = log.find("PID ");
        pid_t pid = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 4);
        if (pid > 0)
            kill(pid, SIGTERM);
        EXPECT_TRUE(eventually([] { return !trayRunning(); }));
    }
    std::string records() {
        __trace__._closetrace(false);
        return testsupport::readFile(traceFile_);
    }

    std::string root_;
    std::string home_;
    std::string traceFile_;
};

TEST_F(SupervisionTest, TheTrayIsStartedInTheSessionWhenItIsNotRunning) {
    logOn(getuid(), "self", home_);
    SuperviseLumenpost supervisor;
    EXPECT_EQ(supervisor.getName(), L"SuperviseLumenpost");
    supervisor.setStepTime(std::chrono::milliseconds(1));
    ASSERT_EQ(supervisor.run(), 0);  // the first check comes at once
    EXPECT_TRUE(eventually(trayRunning));
    EXPECT_TRUE(eventually([this] {
        return trayLog().find("lumenpost started with -autorestart") != std::string::npos;
    })) << trayLog();
    // While it runs, the later checks start nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto begin = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    const std::string log = trayLog();
    EXPECT_EQ(log.find("started"), log.rfind("started"));
    stopTray();
    EXPECT_TRUE(
        eventually([this] { return trayLog().find("lumenpost ends on signal 15") != std::string::npos; }));
    const std::string text = records();
    EXPECT_NE(text.find("lumenpost.exe is being started."), std::string::npos);
}

TEST_F(SupervisionTest, AProgramFolderWithBlanksNamesOneProgram) {
    const std::string folder = testsupport::testRoot() + "/Program Files/Product";
    ASSERT_TRUE(kitbase::ensureFolder(folder));
    for (const char* file : {"lumenpost.exe", "brandpack.dll"})
        ASSERT_EQ(symlink((kitbase::executableFolder() + "/" + file).c_str(), (folder + "/" + file).c_str()),
                  0);
    setWorkingPath(S2WS(folder));
    ASSERT_EQ(getTrayApp(), S2WS(folder + "/lumenpost.exe"));
    logOn(getuid(), "self", home_);
    SuperviseLumenpost supervisor;
    supervisor.check();
    EXPECT_TRUE(eventually(trayRunning));
}

TEST_F(SupervisionTest, ARunningTrayIsLeftAlone) {
    logOn(getuid(), "self", home_);
    Mutex tray(SuperviseLumenpost::kTrayMutex);
    ASSERT_EQ(tray.Create(), ERROR_SUCCESS);
    SuperviseLumenpost supervisor;
    supervisor.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(trayLog(), "");
    EXPECT_EQ(records().find("being started"), std::string::npos);
}

TEST_F(SupervisionTest, WithoutAnActiveSessionNothingStartsAndTheMutexIsNotCreated) {
    testsupport::writeFile(root_ + "/etc/passwd", "self:x:0:0::" + home_ + ":/bin/sh\n");
    ASSERT_TRUE(kitbase::ensureFolder(kitbase::sessionRecordsFolder() + "/sessions"));
    SetLastError(0);
    EXPECT_EQ(getActiveSessionId(), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SuperviseLumenpost supervisor;
    supervisor.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(trayRunning());
    EXPECT_EQ(trayLog(), "");
    // Looking never made the tray's mutex.
    std::string path;
    ASSERT_EQ(kitbase::namedObjectPath(SuperviseLumenpost::kTrayMutex, "mutex", path), ERROR_SUCCESS);
    struct stat st = {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(records().find("[ERROR]"), std::string::npos);
}

TEST_F(SupervisionTest, StartFailuresAreReportedByTheirCode) {
    logOn(getuid(), "self", home_);
    EXPECT_EQ(getActiveSessionId(), kSession);
    struct Case {
        const char* what;
        DWORD session;
        std::wstring commandLine;
        DWORD result;
    };
    const Case cases[] = {
        {"no such session", 77, L"/bin/true", ERROR_NO_TOKEN},
        {"no session at all", 0xFFFFFFFF, L"/bin/true", ERROR_NO_TOKEN},
        {"no such program", kSession, L"/nonexistent/tray.exe", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startInUserSession(c.session, c.commandLine), c.result) << c.what;
        EXPECT_EQ(GetLastError(), c.result) << c.what;
    }
    logOn(getuid(), "self", home_ + "/missing");
    EXPECT_EQ(startInUserSession(kSession, L"/bin/true"), ERROR_DIRECTORY);
    testsupport::writeFile(root_ + "/etc/passwd", "");
    EXPECT_EQ(startInUserSession(kSession, L"/bin/true"), ERROR_NO_SUCH_USER);
}

TEST_F(SupervisionTest, TheProgramRunsAsTheSessionsUserInItsHomeWithItsEnvironment) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(chmod(testsupport::testRoot().c_str(), 0755), 0);
    ASSERT_EQ(chown(home_.c_str(), 4242, 4242), 0);
    logOn(4242, "erin", home_, "DISPLAY=:3\n");
    testsupport::writeFile(root_ + "/etc/group", "erin:x:4242:\nusers:x:100:erin\n");
    setenv("SERVICE_SETTING", "kept", 1);
    setenv("USER", "root", 1);
    const DWORD result = startInUserSession(
        kSession,
        L"/bin/sh -c \"{ id -u; id -G; pwd; echo $HOME $USER $LOGNAME $SHELL $DISPLAY $SERVICE_SETTING; "
        L"echo end; } > out\"");
    ASSERT_EQ(result, ERROR_SUCCESS);
    std::string out;
    eventually([&] {
        out = testsupport::readFile(home_ + "/out");
        return out.find("end\n") != std::string::npos;
    });
    EXPECT_EQ(out, "4242\n4242 100\n" + home_ + "\n" + home_ + " erin erin /bin/sh :3 kept\nend\n");
}

}  // namespace
