// What an ordinary local user can learn from the data the library writes: no secret in
// any log, no private file readable by others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kitbase/core/config_options.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/event_log.h"
#include "kitbase/platform/registry_store.h"
#include "kitbase/platform/roots.h"
#include "kitbase/platform/service_database.h"
#include "support/test_root.h"

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

}  // namespace

TEST(LocalSecurity, SecretOptionValuesAreMaskedForLogs) {
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
        const wchar_t* logged;
    } cases[] = {
        {L"password", L"5f4dcc3b5aa765d61d8327deb882cf99", L"***"},
        {L"ProxyServerPassword", L"TopSecret", L"***"},
        {L"proxyserveruser", L"alice", L"***"},
        {L"updateserver", L"https://bob:pw@updates.example/x@y", L"https://***@updates.example/x@y"},
        {L"proxyserver", L"carol:pw@proxy:3128", L"***@proxy:3128"},
        {L"updateserver", L"https://updates.example/path", L"https://updates.example/path"},
        {L"exceptedfiles", L"/srv/a@b;/srv/c", L"/srv/a@b;/srv/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(optionValueForLog(c.key, c.value), c.logged) << c.key;
}

TEST(LocalSecurity, ReadingTheConfigurationLeavesNoSecretInAnyFile) {
    inittrace(getLogFile(L""), TRACE_INFO, false, true);
    const std::string config = testsupport::makeTempDir("cfg") + "/product.conf";
    testsupport::writeFile(config,
                           "password=HashOfThePassword42\nproxyserveruser=ProxyUserName17\n"
                           "proxyserverpassword=ProxyPassword99\nupdateserver=https://upd:UrlSecret55@host/\n"
                           "this line is bad ProxyPassword99\n");
    ConfigurationOptions store(S2WS(config));
    store.readCfg();
    store.toString(nullptr);
    __trace__.alert(L"an alert so that the alerts log exists");
    closetrace();

    int looked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(testsupport::testRoot())) {
        if (!entry.is_regular_file() || entry.path() == config)
            continue;
        ++looked;
        const std::string content = testsupport::readFile(entry.path().string());
        for (const char* secret : {"HashOfThePassword42", "ProxyUserName17", "UrlSecret55"})
            EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
    EXPECT_GT(looked, 0);
}

TEST(LocalSecurity, PrivateDataIsNotReadableByOthersWhateverTheUmask) {
    umask(0);
    inittrace(getLogFile(L""), TRACE_INFO, false, true);
    __trace__.alert(L"an alert for the alerts log and the log database");
    closetrace();
    kitbase::RegistryKey key;
    ASSERT_EQ(kitbase::RegistryStore::machine().createKey(L"SOFTWARE\\Test", KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    auto source = kitbase::EventSource::open(L"Test");
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->report(EVENTLOG_INFORMATION_TYPE, 0, 0, {L"Test", L"entry"}));
    kitbase::ServiceConfig service;
    service.name = L"TestService";
    service.binaryPath = L"/opt/test/service.exe";
    ASSERT_EQ(kitbase::ServiceDatabase::create(service), ERROR_SUCCESS);

    const struct {
        std::string path;
        unsigned mode;
    } expected[] = {
        {WS2S(getLogFile(L"")), 0640},
        {WS2S(getAlertsLogFile()), 0640},
        {WS2S(getLogDB()), 0640},
        {WS2S(getLogFolder()), 0750},
        {kitbase::registryStorePath(), 0600},
        {kitbase::eventLogFolder() + "/Application.log", 0640},
        {kitbase::eventLogFolder(), 0750},
        {kitbase::ServiceDatabase::recordPath(service.name), 0600},
    };
    for (const auto& e : expected)
        EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
}
