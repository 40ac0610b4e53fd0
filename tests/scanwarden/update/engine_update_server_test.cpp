// The engine update with the stand-in updater against an update server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/registry_store.h"
#include "scanwarden/options.h"
#include "scanwarden/scanner_update.h"
#include "support/test_root.h"
#include "support/update_server.h"

namespace fs = std::filesystem;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::UpdateServer;
using testsupport::writeFile;

namespace {

const std::string kVdf = "QVDF 1\nversion 8.20.2.0\npattern T t malware 41424344\nend 1\n";

}  // namespace

TEST(EngineUpdateServer, TheStandInUpdaterBringsNewSignaturesThatTheEngineReloads) {
    kitbase::RegistryKey key;
    kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, key);
    _Options& options = _Options::instance();
    for (const wchar_t* name :
         {L"updaterconfigfile", L"proxyserver", L"proxyserveruser", L"proxyserverpassword"})
        options.setOptionString(name, L"");
    const std::string scanner = makeTempDir("Scanner"), engine = scanner + "/engine";
    fs::create_directories(engine);
    writeFile(engine + "/qvdefs.vdf", "old signatures");
    fs::copy_file(QVUPDATE_PROGRAM, scanner + "/qvupdate.exe");
    chmod((scanner + "/qvupdate.exe").c_str(), 0755);

    std::vector<std::wstring> reloads;
    EngineUpdateHooks hooks;
    hooks.reloadEngine = [&](const std::wstring& folder) {
        reloads.push_back(folder);
        return 0u;
    };
    hooks.engineLoaded = [] { return true; };
    ScannerUpdate u(hooks, S2WS(scanner), S2WS(engine));

    UpdateServer server;
    server.publish({{"qvdefs.vdf", kVdf}});
    EXPECT_EQ(u.update(server.address(), true), 0u);
    const std::wstring latest = S2WS(scanner + "/latest");
    EXPECT_EQ(reloads, std::vector<std::wstring>{latest});
    EXPECT_EQ(readFile(scanner + "/latest/qvdefs.vdf"), kVdf);
    EXPECT_EQ(readFile(engine + "/qvdefs.vdf"), kVdf);
    EXPECT_EQ(u.engineFolder(), latest);
    EXPECT_GT(getIRegValue(L"LastUpdate"), 0);

    // The same files again: nothing new, nothing reloaded.
    EXPECT_EQ(u.update(server.address(), true), 4135u);
    EXPECT_EQ(reloads.size(), 1u);

    // A damaged index: the updater fails, the engine's files stay.
    server.publish({{"qvdefs.vdf", kVdf + "# newer\n"}}, "", "garbage\n");
    EXPECT_EQ(u.runUpdater(server.address(), false, true), 4133u);
    EXPECT_EQ(readFile(engine + "/qvdefs.vdf"), kVdf);
    EXPECT_EQ(reloads.size(), 1u);
}
