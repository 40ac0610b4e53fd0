// The stand-in updater against an update server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kitbase/platform/roots.h"
#include "kitbase/platform/spawner.h"
#include "support/test_root.h"
#include "support/update_server.h"

using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::UpdateServer;
using testsupport::writeFile;

namespace {

// Runs the staged qvupdate.exe as a child process against an UpdateServer on loopback and checks
// its exit code, the files it leaves in the install folder and the text of its log. Each test gets
// its own install folder and log path from the fields below, and run() builds the same full
// command line each time, so a test only chooses the server list and any extra options. Tests
// publish files on the server, call run() one or more times and read the results back with
// readFile.
class QvupdateTest : public ::testing::Test {
protected:
    std::string install = makeTempDir("latest");
    // Test TheLogIsPrivateAndNeverWrittenThroughALink reassigns this path between runs, and run()
    // reads it on every call, so each run logs to whatever it holds at that moment.
    std::string log = makeTempDir("logs") + "/qvupdate.log";

    // Returns 0xFFFF when the child cannot be started or has not finished within 30000 ms, which
    // is none of the exit codes 0, 1 or 255 that the tests expect.
    DWORD run(const std::string& servers, const std::string& extra = "") {
        const std::string program = kitbase::executableFolder() + "/Scanner/qvupdate.exe";
        // Extra options go after the fixed --update-modules-list, so a test can repeat that
        // option; UpdatesOnceThenFindsNothingNew expects the later value to take effect.
        std::string line = "\"" + program + "\" --no-config --internet-srvs=" + servers +
                           " --master-file=/idx/master.idx --product-file=/idx/qvapi4lib-win32-en.info.gz"
                           " --update-modules-list=VDF,AVE2 --temp-dir=" +
                           makeTempDir("tmp") + extra + " --check-product --install-dir=\"" + install +
                           "\" --log=\"" + log + "\"";
        kitbase::ChildProcess child;
        if (!child.start(line) || !child.wait(30000))
            return 0xFFFF;
        return child.exitCode();
    }
};

// The same text is both published and expected back in the install folder, so any change to the
// downloaded bytes makes the comparison fail.
const std::string kVdf = "QVDF 1\nversion 8.20.2.0\npattern T t malware 41424344\nend 1\n";

}  // namespace

TEST_F(QvupdateTest, UpdatesOnceThenFindsNothingNew) {
    UpdateServer server;
    server.publish({{"qvdefs.vdf", kVdf}, {"qvcore.dat", "QVENGINE 1\nversion 1.0.4.3\n"}});
    // The installed qvcore.dat already matches the published one, so the log should name only
    // qvdefs.vdf as updated.
    writeFile(install + "/qvcore.dat", "QVENGINE 1\nversion 1.0.4.3\n");  // already current
    EXPECT_EQ(run(server.url()), 0u) << readFile(log);
    EXPECT_EQ(readFile(install + "/qvdefs.vdf"), kVdf);
    EXPECT_NE(readFile(install + "/master.idx").find("qvdefs.vdf"), std::string::npos);
    EXPECT_NE(readFile(log).find("updated qvdefs.vdf"), std::string::npos);
    EXPECT_EQ(readFile(log).find("updated qvcore.dat"), std::string::npos);
    // A second run against unchanged files is expected to exit with 1 rather than 0.
    EXPECT_EQ(run(server.url()), 1u);
    // Only the modules asked for are fetched.
    server.publish({{"qvdefs.vdf", kVdf + "# newer\n"}});
    // A newer qvdefs.vdf is on the server, but only AVE2 is requested, so the run should find
    // nothing and leave the file unchanged.
    EXPECT_EQ(run(server.url(), " --update-modules-list=AVE2"), 1u);
    EXPECT_EQ(readFile(install + "/qvdefs.vdf"), kVdf);
}

TEST_F(QvupdateTest, ADownloadThatDoesNotMatchTheIndexChangesNothing) {
    UpdateServer server;
    writeFile(install + "/qvdefs.vdf", "old");
    // The test expects this publish to serve a file that does not match the index, so the run
    // should fail with 255 and keep the old file.
    server.publish({{"qvdefs.vdf", kVdf}}, "qvdefs.vdf");
    EXPECT_EQ(run(server.url()), 255u);
    EXPECT_EQ(readFile(install + "/qvdefs.vdf"), "old");
    // A name that leaves the install folder makes the index unusable.
    server.publish({{"qvdefs.vdf", kVdf}}, "",
                   "file VDF ../escape.vdf " + SHA256Text(std::string("x")) + " 1\n");
    EXPECT_EQ(run(server.url()), 255u);
    EXPECT_EQ(readFile(install + "/qvdefs.vdf"), "old");
}

TEST_F(QvupdateTest, TheNextServerIsAskedWhenOneCannotBeUsed) {
    UpdateServer server;
    server.publish({{"qvdefs.vdf", kVdf}});
    // The first server in the comma-separated list is expected to be unusable, so success here
    // depends on falling back to the second.
    EXPECT_EQ(run("http://127.0.0.1:1/update," + server.url()), 0u) << readFile(log);
    EXPECT_EQ(readFile(install + "/qvdefs.vdf"), kVdf);
    // With no usable server left, the run is expected to fail with 255.
    EXPECT_EQ(run("http://127.0.0.1:1/update"), 255u);
}

TEST_F(QvupdateTest, BadCommandLinesFail) {
    EXPECT_EQ(run("http://127.0.0.1:1/update", " --bogus"), 255u);
    EXPECT_NE(readFile(log).find("unknown option --bogus"), std::string::npos);
    // A -C option naming a config file that does not exist is also expected to fail with 255.
    EXPECT_EQ(run("http://127.0.0.1:1/update", " -C /no/such/file.cfg"), 255u);
}

TEST_F(QvupdateTest, TheLogIsPrivateAndNeverWrittenThroughALink) {
    // With the process mask cleared, the child inherits umask 0, so any group or other bits
    // missing from the log must have been removed by the program; the mask is restored right after
    // because it applies to the whole test process.
    const mode_t previous = umask(0);
    EXPECT_EQ(run("http://127.0.0.1:1/update"), 255u);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u);

    const std::string victim = makeTempDir("victim") + "/kept";
    writeFile(victim, "kept");
    log = makeTempDir("logs") + "/planted.log";
    // The planted log path is a symbolic link to a file outside the log folder; the run must not
    // write through it, so the target must still read "kept".
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    EXPECT_EQ(run("http://127.0.0.1:1/update"), 255u);
    EXPECT_EQ(readFile(victim), "kept");
}
