// The whole program end to end: a copy of the staged program installed with its own
// administration tool and run by the service manager, used over both command ports.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/service_manager.h"
#include "kitbase/platform/service_status.h"
#include "kitbase/services/command_thread_base.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "kitbase/services/service_base.h"
#include "staged_program.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The service name used in every service manager call and control in these tests.
const std::wstring kName = L"scanwarden";

// code stays -1 if popen fails or the program does not exit normally; output holds standard output
// and standard error together.
struct ProgramRun {
    int code = -1;
    std::string output;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class WholeService : public ::testing::Test {
protected:
    void SetUp() override {
        // Supervisors are started detached; as their subreaper this test collects them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Set in this test's environment, so every program it runs through popen inherits the
        // setting.
        setenv("KITBASE_SERVICE_ADMIN", "1", 1);
        servicetest::keepOutsideServicesLocal();
        servicetest::collectChildReports();
        setServiceControlWaits(50, 50);
        program_ = servicetest::stageProgram(testsupport::testRoot() + "/installed");
        // Real opens are watched per mounted file system: the demo folder gets its own.
        mounted_ = geteuid() == 0 &&
                   mount("svce2e", program_.demo.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") == 0;
    }

    void TearDown() override {
        // The failure actions are cleared first, so a service killed below leaves the service
        // manager nothing to act on.
        kitbase::ServiceManager::setFailureActions(kName, 0, {});
        SERVICE_STATUS_PROCESS s;
        // Only a live process that is not yet stopped is sent the stop control. If it is still
        // running after that, it is killed.
        if (kitbase::ServiceManager::queryStatus(kName, s) == ERROR_SUCCESS && s.dwProcessId &&
            s.dwCurrentState != SERVICE_STOPPED) {
            controlService(kName, 1);
            if (kitbase::ServiceManager::queryStatus(kName, s) == ERROR_SUCCESS && s.dwProcessId &&
                s.dwCurrentState != SERVICE_STOPPED)
                ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
        }
        // Uninstalls with the program's own tool; the result is ignored, since a test may already
        // have removed the service or never installed it.
        run("-uninstall");
        // Reaps every exited child without blocking. The wait ends only when waitpid reports
        // ECHILD, that is, no children at all are left. The supervisors count too, because this
        // process is their subreaper. A result of 0 means some children are still running.
        servicetest::waitFor([] {
            pid_t pid;
            while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            }
            return pid < 0 && errno == ECHILD;
        });
        if (mounted_)
            umount2(program_.demo.c_str(), MNT_DETACH);
        EXPECT_EQ(servicetest::childReports(), "");
    }

    ProgramRun run(const std::string& arguments, const std::string& input = "") {
        std::string command = "'" + program_.folder + "/scanwarden.exe' " + arguments + " 2>&1";
        // The input goes through printf as its format string and inside single quotes, so it must
        // contain no single quote, and any % or backslash in it is interpreted.
        if (!input.empty())
            command = "printf '" + input + "' | " + command;
        ProgramRun r;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return r;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            r.output.append(buffer, n);
        const int status = pclose(pipe);
        // WEXITSTATUS is read only for a normal exit; a child ended by a signal gives -1.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    SERVICE_STATUS_PROCESS query() {
        SERVICE_STATUS_PROCESS s;
        EXPECT_EQ(kitbase::ServiceManager::queryStatus(kName, s), ERROR_SUCCESS);
        return s;
    }

    std::string log() const { return testsupport::readFile(WS2S(getLogFile(L""))); }

    // Installs with the program's own tool and starts under the service manager until
    // the engine is ready; the figures go to the test's output.
    void installAndStart() {
        ProgramRun installed = run("-install");
        ASSERT_EQ(installed.code, 0) << installed.output;
        // Times are measured from just before the service is asked to start, so both figures
        // include the start request itself.
        const auto start = Clock::now();
        ASSERT_EQ(kitbase::ServiceManager::startService(kName), ERROR_SUCCESS);
        ASSERT_TRUE(servicetest::waitFor([&] { return query().dwCurrentState == SERVICE_RUNNING; }));
        const auto running = Clock::now();
        // The program counts as ready when the engine has been initialized, or, with antimalware
        // turned off in the configuration, when the warning about it has been logged.
        ASSERT_TRUE(servicetest::waitFor(
            [&] {
                return contains(log(), "Antivirus Service initialization complete") ||
                       contains(log(), "Antimalware is deactivate");
            },
            20000))
            << log();
        const auto ready = Clock::now();
        auto ms = [&](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
        };
        printf("[figures] RUNNING after %lld ms, engine ready after %lld ms\n",
               static_cast<long long>(ms(running)), static_cast<long long>(ms(ready)));
    }

    // The scrambled client talks to the scrambled port and the plain client to the plain port,
    // each keyed as in the service test.
    std::string ask(const std::string& command, bool scrambled) {
        std::unique_ptr<ProtocolClient> client;
        if (scrambled)
            client = std::make_unique<ProtocolClientEnc>(MD5Text(CommandThreadBase::MYTOKEN), L"e2e",
                                                         L"127.0.0.1", program_.encPort);
        else
            client = std::make_unique<ProtocolClient>(L"e2e", L"127.0.0.1", program_.port);
        std::wstring answer;
        client->genericCommand(command, answer);
        return WS2S(answer);
    }

    bool stop() {
        controlService(kName, 1);
        // Returns whether the stopped state was reached within the wait, so a caller can ASSERT on
        // it.
        return servicetest::waitFor([&] { return query().dwCurrentState == SERVICE_STOPPED; }, 20000);
    }

    std::vector<fs::path> quarantineEntries() const {
        std::vector<fs::path> entries;
        std::error_code ec;
        // Passing an error_code means a missing quarantine folder gives an empty list instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(WS2S(getQuarantineFolder()), ec))
            if (e.path().extension() == ".dat")
                entries.push_back(e.path());
        return entries;
    }

    servicetest::StagedProgram program_;
    bool mounted_ = false;
};

// Reads the resident size in KiB from /proc. For the line "VmRSS:   12345 kB", std::stol skips the
// blanks and stops at " kB", giving 12345. It returns -1 if the line is missing or the process has
// gone.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST_F(WholeService, InstalledServiceAnswersBothPortsRefusesASecondInstanceReloadsAndStops) {
    servicetest::writeConfig(program_, {"onaccess=0", "loglevel=5"});
    installAndStart();
    const pid_t pid = static_cast<pid_t>(query().dwProcessId);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ask(CMD_PING, false), CMD_PONG);
    EXPECT_EQ(ask(CMD_PING, true), CMD_PONG);
    // An update request is counted; the stop writes the count.
    EXPECT_EQ(ask(CMD_STARTUPD, false), OK);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    printf("[figures] idle RSS %ld KiB\n", residentKiB(pid));

    // A console run of the same program while the service runs must exit with 1.
    ProgramRun second = run("-console", "x");
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_TRUE(contains(second.output, "Another instance is running. Exiting"));

    // The parameter-change control reloads inside the same process.
    ASSERT_EQ(controlService(kName, static_cast<int>(SERVICE_CONTROL_PARAMCHANGE)), 0u);
    ASSERT_TRUE(servicetest::waitFor([&] { return contains(log(), "Reloading started"); }));
    ASSERT_TRUE(servicetest::waitFor([&] { return ask(CMD_PING, true) == CMD_PONG; }));
    // The process id is unchanged, which shows the reload happened inside the running process.
    EXPECT_EQ(query().dwProcessId, static_cast<DWORD>(pid));
    EXPECT_EQ(query().dwCurrentState, SERVICE_RUNNING);

    // The console tool's reload restarts the service process; the new start drops the
    // synchronisation mark the tool left.
    ProgramRun restarted = run("-reload");
    EXPECT_EQ(restarted.code, 0) << restarted.output;
    ASSERT_TRUE(servicetest::waitFor([&] {
        const SERVICE_STATUS_PROCESS s = query();
        // The service must be running again under a new process id, since the tool's reload
        // restarted the process.
        return s.dwCurrentState == SERVICE_RUNNING && s.dwProcessId != static_cast<DWORD>(pid);
    }));
    ASSERT_TRUE(servicetest::waitFor([&] { return ask(CMD_PING, false) == CMD_PONG; }));
    EXPECT_EQ(getIRegValue(L"WSCSync"), -1);

    ASSERT_TRUE(stop());
    const std::string text = log();
    EXPECT_TRUE(contains(text, "Statistics have been commited")) << text;
    EXPECT_TRUE(contains(text, "scanwarden Stopped"));
    EXPECT_GT(fs::file_size(WS2S(getStatsDB())), 0u);
    // Once the service has stopped, nobody answers on the port, so the answer is empty.
    EXPECT_EQ(ask(CMD_PING, false), "");
}

TEST_F(WholeService, AFolderScanQuarantinesTheTestFileAndItsRestoreGivesItBackByteForByte) {
    servicetest::writeConfig(program_, {"onaccess=0", "actionod=1"});
    const std::string folder = testsupport::makeTempDir("to scan");
    const std::string path = folder + "/eicar.com";
    testsupport::writeFile(path, servicetest::kEicar);
    testsupport::writeFile(folder + "/clean.txt", "clean");
    installAndStart();
    // The folder name contains a blank and is sent as the rest of the command after one space.
    ASSERT_EQ(ask(std::string(CMD_SCAN_FOLDER_PLAIN) + " " + folder, false), OK);
    ASSERT_TRUE(
        servicetest::waitFor([&] { return quarantineEntries().size() == 1 && !fs::exists(path); }, 20000))
        << log();
    // Waits until the scan status reports that no scan is running, so the clean file's check sees
    // the finished scan.
    ASSERT_TRUE(
        servicetest::waitFor([&] { return contains(ask(CMD_GETSCANSTATUS, false), MSG_NO_SCAN); }, 20000));
    EXPECT_TRUE(fs::exists(folder + "/clean.txt"));

    // The quarantine entry's file name identifies the entry to restore; the restore is sent over
    // the scrambled port.
    const std::string entry = quarantineEntries().front().filename().string();
    EXPECT_EQ(ask(std::string(CMD_QUARESTORE) + " " + entry, true), OK);
    EXPECT_EQ(testsupport::readFile(path), servicetest::kEicar);
    EXPECT_TRUE(quarantineEntries().empty());
    ASSERT_TRUE(stop());
}

TEST_F(WholeService, RealOpensOfTheTestFileInTheWatchedFolderAreDenied) {
    if (!mounted_)
        GTEST_SKIP() << "no privilege to watch file opens";
    servicetest::writeConfig(program_, {"onaccess=1", "actionoa=1", "apcmode=0"});
    const std::string path = program_.demo + "/eicar.com";
    testsupport::writeFile(path, servicetest::kEicar);
    testsupport::writeFile(program_.demo + "/clean.txt", "clean");
    installAndStart();
    ASSERT_TRUE(servicetest::waitFor(
        [&] { return contains(log(), "On Access scanning has been succesfully started"); }));
    const int fd = ::open(path.c_str(), O_RDONLY);
    // errno is saved right after the open, before any other call can change it.
    const int error = errno;
    EXPECT_EQ(fd, -1);
    if (fd >= 0)
        ::close(fd);
    else
        EXPECT_TRUE(error == EPERM || error == EACCES) << error;
    const int clean = ::open((program_.demo + "/clean.txt").c_str(), O_RDONLY);
    EXPECT_GE(clean, 0);
    if (clean >= 0)
        ::close(clean);
    // Denied, and a copy kept in quarantine.
    EXPECT_TRUE(servicetest::waitFor([&] { return quarantineEntries().size() == 1; }));
    ASSERT_TRUE(stop());
}
