// The engine update with the stand-in updater against an update server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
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

namespace fs = std::filesystem;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// Serves the master index and the signature files below "/update", as the updater
// asks for them.
class UpdateServer {
public:
    UpdateServer() {
        server_.Get(R"(/update/idx/master.idx)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            res.set_content(index_, "text/plain");
        });
        server_.Get(R"(/update/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateServer() {
        server_.stop();
        thread_.join();
    }
    // The address as the configuration names the update server.
    std::wstring address() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }
    void publish(const std::map<std::string, std::string>& files, const std::string& damage = "") {
        std::lock_guard<std::mutex> g(lock_);
        files_ = files;
        index_ = "QVUPDATE 1\n";
        for (const auto& [name, content] : files)
            index_ +=
                "file VDF " + name + " " + sha256(content) + " " + std::to_string(content.size()) + "\n";
        index_ += damage;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string index_;
    std::map<std::string, std::string> files_;
};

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
    server.publish({{"qvdefs.vdf", kVdf + "# newer\n"}}, "garbage\n");
    EXPECT_EQ(u.runUpdater(server.address(), false, true), 4133u);
    EXPECT_EQ(readFile(engine + "/qvdefs.vdf"), kVdf);
    EXPECT_EQ(reloads.size(), 1u);
}
