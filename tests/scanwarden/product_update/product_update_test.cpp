// The product update against a loopback update server, with signed fixture packages
// and a fake installer that records its arguments.
#include "scanwarden/product_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/sha256.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/registry_store.h"
#include "kitbase/platform/service_database.h"
#include "loopback_http_server.h"
#include "scanwarden/options.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testhttp::Answer;
using testhttp::ClosedPort;
using testhttp::LoopbackServer;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// kFailed has all bits set and is what update returns on failure. kNothingNew is what it returns
// when the index offers nothing to install.
constexpr unsigned int kFailed = 0xFFFFFFFFu, kNothingNew = 4135;

// The machine root of these tests holds a blank, so every package path does too.
void useRootWithBlank() {
    // Runs once per process. It creates a root folder whose name contains a space and points
    // KITBASE_ROOT at it, so every folder derived from it (tmp, logs) contains a space too.
    static const bool done = [] {
        const std::string root = testsupport::testRoot() + "/machine root";
        fs::create_directories(root);
        setenv("KITBASE_ROOT", root.c_str(), 1);
        return true;
    }();
    (void)done;
}

void makeServiceKey() {
    kitbase::RegistryKey key;
    kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, key);
}

std::string digestOf(const std::string& bytes) {
    const std::string path = testsupport::makeTempDir("digest") + "/bytes";
    writeFile(path, bytes);
    // Hashes the bytes by writing them to a new temporary file and passing that file to
    // SHA256File.
    return WS2S(SHA256File(S2WS(path)));
}

class ProductUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        useRootWithBlank();
        // The index name comes from the file name of the current index.
        idxName = WS2S(getFilename(getIDXFile()));
        tmp = WS2S(getTmp());
        logs = WS2S(getLogFolder());
        record = testsupport::makeTempDir("record") + "/args";
        // The fake installer writes its arguments to this path, which is fresh for every test, so
        // a file that already exists can only come from this test's run.
        setenv("FAKE_INSTALLER_RECORD", record.c_str(), 1);
        // The proxy is cleared, so downloads go straight to the server unless a test sets one.
        _Options::instance().setOptionString(L"proxyserver", L"");
    }

    // Serves the package bytes at the server path and an index naming it.
    void publish(const std::string& serverPath, const std::string& bytes,
                 const std::string& version = "3.0.0.0", const std::string& digest = "") {
        server.route("/" + serverPath, Answer{200, bytes, {}, {}});
        // Without an explicit digest the index carries the true hash of the bytes, so a test has
        // to pass a wrong digest on purpose.
        serveIndex(index("20261212", serverPath, digest.empty() ? digestOf(bytes) : digest, version));
    }
    static std::string index(const std::string& date, const std::string& serverPath,
                             const std::string& digest, const std::string& version) {
        // Four lines (date, FILE=, HASH=, VERSION=) followed by the SHA-256 of those four lines as
        // the integrity line.
        const std::string content =
            date + "\n" + "FILE=" + serverPath + "\n" + "HASH=" + digest + "\n" + "VERSION=" + version + "\n";
        return content + SHA256Text(content) + "\n";
    }
    void serveIndex(const std::string& content) {
        // Kept so a test can check that the installed index matches the served one byte for byte.
        servedIndex = content;
        server.route("/update/idx/" + idxName, Answer{200, content, {}, {}});
    }
    unsigned int run(const std::string& base = "") {
        // A base left empty means the loopback server's own address.
        return updater.update(S2WS(base.empty() ? server.base() : base), true);
    }
    // The installer's arguments, once it has written them (empty when it never ran).
    std::vector<std::string> installerArguments(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        // Polls every 10 ms. The installer writes to a .part file and renames it when done, so a
        // record that exists is already complete.
        while (!fs::exists(record) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return split(readFile(record), '\n');
    }
    std::string parameters(const std::string& log) const {
        // The text that follows the quoted package path in AVPendingSetup, with the log file
        // placed in the log folder.
        return " /VERYSILENT /NORESTART /LOG=\"" + logs + "/" + log + "\"";
    }

    LoopbackServer server;
    ProductUpdate updater;
    std::string idxName, tmp, logs, record, servedIndex;
};

}  // namespace

TEST_F(ProductUpdateTest, TheProductPackageIsStartedWithItsParameters) {
    makeServiceKey();
    setSRegValue(L"AVPendingSetup", L"left over");
    setSRegValue(L"AVPendingSetupType", L"update");
    // The state is 1 before a run. A started update package leaves it at -1.
    EXPECT_EQ(updater.getState(), 1);
    publish("files/scanwarden-update-3.0.exe", readFile(PACKAGE_V3));
    // The temporary folder must contain a space for this test to mean anything.
    ASSERT_NE(tmp.find(' '), std::string::npos) << tmp;

    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(updater.getState(), -1);
    const std::string package = tmp + "/scanwarden-update-3.0.exe";
    EXPECT_EQ(WS2S(updater.getFile()), package);
    // The /LOG= argument contains the space from the folder name, yet it arrives as one argument
    // with no quotes.
    const std::vector<std::string> expected = {"/VERYSILENT", "/NORESTART",
                                               "/LOG=" + logs + "/product-update.log"};
    EXPECT_EQ(installerArguments(), expected);
    // Checked, and only then made executable; it stays for a later run.
    struct stat st {};
    ASSERT_EQ(stat(package.c_str(), &st), 0);
    // The owner's execute bit is set on the downloaded package.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(getSRegValue(L"AVPendingSetup"), L"");
    EXPECT_EQ(getSRegValue(L"AVPendingSetupType"), L"");
    // The downloaded index became the current one; no download is left behind.
    EXPECT_EQ(readFile(WS2S(getIDXFile())), servedIndex);
    EXPECT_FALSE(fs::exists(WS2S(getIDXFile()) + ".tmp"));
}

// A name containing -product is not started. It is recorded in AVPendingSetup with its path quoted
// and state 2, and the installer never runs.
TEST_F(ProductUpdateTest, TheDriverPackageIsRecordedAsPendingWithItsPathQuoted) {
    makeServiceKey();
    publish("files/scanwarden-product-3.0.exe", readFile(PACKAGE_V3));
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(updater.getState(), 2);
    const std::string package = tmp + "/scanwarden-product-3.0.exe";
    EXPECT_EQ(WS2S(getSRegValue(L"AVPendingSetup")), "\"" + package + "\"" + parameters("driver-update.log"));
    EXPECT_EQ(getSRegValue(L"AVPendingSetupType"), L"product");
    EXPECT_TRUE(installerArguments(std::chrono::milliseconds(200)).empty());
}

TEST_F(ProductUpdateTest, AnInstallerThatCannotStartIsRecordedForTheNextStart) {
    makeServiceKey();
    publish("files/scanwarden-update-3.0.exe", readFile(PACKAGE_NOT_RUNNABLE));
    EXPECT_EQ(run(), 0u);
    // When the installer cannot be run, state 3 is set and the setup is recorded with type update,
    // but the run still returns 0.
    EXPECT_EQ(updater.getState(), 3);
    EXPECT_EQ(WS2S(getSRegValue(L"AVPendingSetup")),
              "\"" + tmp + "/scanwarden-update-3.0.exe\"" + parameters("product-update.log"));
    EXPECT_EQ(getSRegValue(L"AVPendingSetupType"), L"update");
}

// This test creates no service key, so writing AVPendingSetup fails and both cases end with
// kFailed.
TEST_F(ProductUpdateTest, FailingToRecordThePendingSetupIsAFailure) {
    // No service key: the values cannot be written.
    struct Case {
        const char* what;
        const char* fixture;
        const char* serverPath;
    } cases[] = {
        {"driver package", PACKAGE_V3, "files/scanwarden-product-3.0.exe"},
        {"installer that cannot start", PACKAGE_NOT_RUNNABLE, "files/scanwarden-update-3.0.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.serverPath, readFile(c.fixture));
        EXPECT_EQ(run(), kFailed);
    }
}

TEST_F(ProductUpdateTest, NothingNewWhenTheIndexNamesNoHigherVersion) {
    // A current index whose date cannot be read is replaced all the same.
    writeFile(WS2S(getIDXFile()), index("not a date", "files/old-update.exe", std::string(64, '0'), "1.0"));
    // None of these versions counts as higher, and an empty version is treated the same way. Every
    // run still replaces the current index with the served one, even though the old index had a
    // date that cannot be read, and the package is never fetched.
    for (const char* version : {"2.0.0.0", "1.9.9.9", "2", ""}) {
        SCOPED_TRACE(version);
        publish("files/scanwarden-update-3.0.exe", readFile(PACKAGE_V3), version);
        const std::string served =
            index("20261212", "files/scanwarden-update-3.0.exe", digestOf(readFile(PACKAGE_V3)), version);
        EXPECT_EQ(run(), kNothingNew);
        EXPECT_EQ(readFile(WS2S(getIDXFile())), served);
    }
    EXPECT_EQ(server.hits("/files/scanwarden-update-3.0.exe"), 0);
    EXPECT_EQ(updater.getState(), 1);
}

TEST_F(ProductUpdateTest, AnIndexThatCannotBeHadOrReadIsAFailure) {
    const std::string current = WS2S(getIDXFile());
    writeFile(current, "current");
    // Not found.
    EXPECT_EQ(run(), kFailed);
    EXPECT_FALSE(fs::exists(current + ".tmp"));
    // Wrong integrity line, and an index of fewer than four lines.
    std::string bad = index("20261212", "files/scanwarden-update-3.0.exe", std::string(64, 'a'), "3.0.0.0");
    // Swaps the last character of the integrity line between '0' and '1', so the line no longer
    // matches the content above it.
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
    const std::string shortContent = "20261212\nFILE=files/x-update.exe\n";
    // The second index has a correct integrity line but only date and FILE lines before it, which
    // is too few.
    for (const std::string& content : {bad, shortContent + SHA256Text(shortContent) + "\n"}) {
        serveIndex(content);
        EXPECT_EQ(run(), kFailed);
    }
    // The current index stays as it was, and no package was asked for.
    EXPECT_EQ(readFile(current), "current");
    EXPECT_EQ(server.hits("/files/scanwarden-update-3.0.exe"), 0);
}

TEST_F(ProductUpdateTest, ACachedPackageIsReusedOnlyWhenItsDigestMatches) {
    makeServiceKey();
    const std::string bytes = readFile(PACKAGE_V3);
    const std::string package = tmp + "/scanwarden-product-3.0.exe";
    publish("files/scanwarden-product-3.0.exe", bytes);
    writeFile(package, bytes);
    EXPECT_EQ(run(), 0u);
    // A package already in the temporary folder whose digest matches the index is used without
    // asking the server.
    EXPECT_EQ(server.hits("/files/scanwarden-product-3.0.exe"), 0);

    // A stale copy is replaced by a fresh download.
    writeFile(package, "stale");
    // A copy whose digest differs is fetched once more and overwritten with the served bytes.
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(server.hits("/files/scanwarden-product-3.0.exe"), 1);
    EXPECT_EQ(readFile(package), bytes);
}

TEST_F(ProductUpdateTest, PackagesThatFailTheirChecksAreDeleted) {
    makeServiceKey();
    std::string modified = readFile(PACKAGE_V3);
    // Flipping the lowest bit of the middle byte changes the content. Because the index's digest
    // is computed from the changed bytes, only the signature check can reject it.
    modified[modified.size() / 2] ^= 1;
    const std::string v3 = readFile(PACKAGE_V3);
    struct Case {
        const char* what;
        std::string bytes;
        std::string digest;  // empty: the digest of the bytes
        std::string version;
    } cases[] = {
        {"digest differs from the index", v3, std::string(64, 'a'), "3.0.0.0"},
        {"modified after signing", modified, "", "3.0.0.0"},
        {"not signed", "#!/bin/sh\necho unsigned\n", "", "3.0.0.0"},
        {"signed by the engine vendor", readFile(PACKAGE_ENGINE_SIGNER), "", "3.0.0.0"},
        {"package version not higher", readFile(PACKAGE_V1), "", "3.0.0.0"},
    };
    const std::string package = tmp + "/scanwarden-update-3.0.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish("files/scanwarden-update-3.0.exe", c.bytes, c.version, c.digest);
        EXPECT_EQ(run(), kFailed);
        // Every package rejected by a check is removed from the temporary folder.
        EXPECT_FALSE(fs::exists(package));
    }
    EXPECT_TRUE(installerArguments(std::chrono::milliseconds(200)).empty());
    EXPECT_EQ(getSRegValue(L"AVPendingSetup"), L"");
    EXPECT_EQ(updater.getState(), 1);
}

TEST_F(ProductUpdateTest, APackageWithoutAVersionIsRefused) {
    makeServiceKey();
    publish("files/scanwarden-update-3.0.exe", readFile(PACKAGE_UNVERSIONED));
    EXPECT_EQ(run(), kFailed);
    EXPECT_TRUE(installerArguments(std::chrono::milliseconds(200)).empty());
}

TEST_F(ProductUpdateTest, PackageNamesThatNameNoFileOrNoKindAreRefused) {
    makeServiceKey();
    const std::string bytes = readFile(PACKAGE_V3);
    const std::string outside = fs::path(tmp).parent_path().string();
    // Entries beside the temporary folder are counted before and after, which shows that no name
    // here resolved to a file outside it.
    const auto before = std::distance(fs::directory_iterator(outside), fs::directory_iterator());
    for (const char* serverPath :
         {"files/..", "files/.", "files/", "..", "files\\..", "a/b\\", "files/scanwarden-3.0.exe"}) {
        SCOPED_TRACE(serverPath);
        publish(serverPath, bytes);
        EXPECT_EQ(run(), kFailed);
    }
    // Nothing was written beside the temporary folder, and nothing was installed.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), before);
    EXPECT_TRUE(installerArguments(std::chrono::milliseconds(200)).empty());
    EXPECT_EQ(getSRegValue(L"AVPendingSetup"), L"");
    EXPECT_EQ(updater.getState(), 1);
}

// The result of run is not checked here; only which index name was requested counts.
TEST_F(ProductUpdateTest, TheWebFilterServiceChoosesTheIndexName) {
    EXPECT_FALSE(checkWFService());
    run();
    EXPECT_EQ(server.hits("/update/idx/" + idxName), 1);

    kitbase::ServiceConfig config;
    config.name = kWebFilterServiceName;
    config.binaryPath = L"/opt/webfilter/webfilter.exe";
    // Once a service named kWebFilterServiceName is registered, checkWFService is true and the
    // index is fetched under a different name.
    ASSERT_EQ(kitbase::ServiceDatabase::create(config), ERROR_SUCCESS);
    EXPECT_TRUE(checkWFService());
    run();
    EXPECT_EQ(server.hits("/update/idx/scanwarden-webfilter.idx"), 1);
}

TEST_F(ProductUpdateTest, BothDownloadsGoThroughTheConfiguredProxy) {
    makeServiceKey();
    publish("files/scanwarden-product-3.0.exe", readFile(PACKAGE_V3));
    // The update server's own address is a loopback port where nothing listens.
    ClosedPort closed;
    // The loopback server is the proxy, and the update base is a port where nothing listens, so
    // the run can only succeed if both requests go through the proxy.
    _Options::instance().setOptionString(L"proxyserver", S2WS(server.base()));
    EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(closed.port())), 0u);
    auto requests = server.requests();
    // Exactly two requests are expected, both proxied: first the index, then the package.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].proxied);
    EXPECT_EQ(requests[0].path, "/update/idx/" + idxName);
    EXPECT_TRUE(requests[1].proxied);
    EXPECT_EQ(requests[1].path, "/files/scanwarden-product-3.0.exe");
}
