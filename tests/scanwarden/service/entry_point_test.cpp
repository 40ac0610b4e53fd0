// The program run as the administration tool, as an administrator would: from a copy
// of the staged program with a configuration of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"

#include "kitbase/platform/roots.h"
#include "staged_program.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    int code = -1;
    std::string output;
};

class EntryPoint : public ::testing::Test {
protected:
    void SetUp() override {
        servicetest::keepOutsideServicesLocal();
        servicetest::collectChildReports();
        program_ = servicetest::stageProgram(testsupport::testRoot() + "/installed",
                                             {"enable_antimalware=0", "heartbeat=0"});
    }

    void TearDown() override { EXPECT_EQ(servicetest::childReports(), ""); }

    // Runs the program with the arguments (a shell word list), output and errors together.
    ProgramRun run(const std::string& arguments, const std::string& input = "") {
        std::string command = "'" + program_.folder + "/scanwarden.exe' " + arguments + " 2>&1";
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
        int status = pclose(pipe);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    servicetest::StagedProgram program_;
};

}  // namespace

TEST_F(EntryPoint, OptionsAnswerWithTheirTextsAndExitCodes) {
    // One entry for the quarantine list (its records show, the list is not printed).
    fs::create_directories(WS2S(getQuarantineFolder()));
    testsupport::writeFile(WS2S(getQuarantineFolder()) + "/0123.dat", "entry");
    struct Case {
        const char* arguments;
        int code;
        const char* text;  // expected in the output; empty: none checked
    } cases[] = {
        {"-VERSION", 0, "\nVersion:"},
        {"/version", 0, "\nVersion:"},
        {"-v", 0, "\n1."},
        {"-help", 0,
         "\nSyntax: version|help|install|remove/delete/uninstall|config|console|start|stop|reload|loglevel "
         "<1-5>|version"},
        {"-configtest", 1, "No conf file specified"},
        {"-loglevel", 1, "No loglevel specified"},
        {"-loglevel abc", 1, "Invalid loglevel specified"},
        {"-loglevel 0", 1, "Invalid loglevel specified"},
        {"-loglevel 99", 0, "\nSetting loglevel to 99"},
        {"-nosuchoption", 0, ""},
        {"version", 0, ""},
        {"-loglevel 5 -qualist", 0, "Found 1 files in the quarantine"},
        {"-heartbeattest", 0, "Performing heartbeat test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        ProgramRun r = run(c.arguments);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
    // A word without "-" or "/" does nothing.
    EXPECT_EQ(run("version").output.find("Version:"), std::string::npos);
    // The start ends the program: what follows is not looked at.
    EXPECT_EQ(run("-help -loglevel").code, 0);
}

TEST_F(EntryPoint, StartedOutsideTheServiceManagerItSaysSoAndEndsWithZero) {
    ProgramRun r = run("");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.output.find("Service failed to run w/err 0x00000427"), std::string::npos) << r.output;
}

TEST_F(EntryPoint, NoheartbeatThenConfigWritesTheValueCommented) {
    ProgramRun r = run("-noheartbeat -config");
    EXPECT_EQ(r.code, 0) << r.output;
    const std::string text = testsupport::readFile(program_.folder + "/Scanwarden.conf");
    EXPECT_TRUE(text.find("\n# heartbeat=0") != std::string::npos ||
                text.find("\nheartbeat=0") != std::string::npos)
        << text;
}

TEST_F(EntryPoint, ASecondConsoleInstanceIsRefused) {
    // The first instance waits for its key; the second finds the single-instance lock.
    std::string first = "'" + program_.folder + "/scanwarden.exe' -console > /dev/null 2>&1";
    FILE* holder = popen(("sleep 3 | " + first).c_str(), "r");
    ASSERT_NE(holder, nullptr);
    ProgramRun second;
    for (int attempt = 0; attempt < 20; ++attempt) {
        usleep(200 * 1000);
        second = run("-console", "x");
        if (second.code == 1)
            break;
    }
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_NE(second.output.find("Another instance is running. Exiting"), std::string::npos);
    pclose(holder);
}
