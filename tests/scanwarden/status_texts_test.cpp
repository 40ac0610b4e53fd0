#include "scanwarden/status_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kitbase/core/folders.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/platform/registry_store.h"
#include "kitbase/platform/roots.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/options.h"
#include "support/test_root.h"

namespace {

// Identity, engine and scan values fixed by the test.
class StatusTexts : public ::testing::Test {
protected:
    void SetUp() override {
        kitbase::RegistryKey key;
        kitbase::RegistryStore::machine().createKey(getServiceRegPath(), KEY_ALL_ACCESS, key);
        sources.computerName = [] { return std::wstring(L"HOST1"); };
        sources.mac = [] { return std::wstring(L"0A:1B:2C:3D:4E:5F"); };
        sources.ipAddress = [] { return std::wstring(L"10.0.0.7"); };
        sources.maschineId = [] { return std::wstring(L"1234-abcd"); };
        sources.engineInfo = [] { return std::wstring(L"QVAPI:1.2.3.4\nEngine:8.3\nVDF:7.1\nAPC:0.0\n"); };
        sources.onAccessRunning = [] { return false; };
        sources.runningScan = [](int64_t&, int&) { return -1; };
        sources.quarantineCount = [] { return 3u; };
        sources.clientVersion = [](std::wstring& v) {
            v = L"1.0.0.7";
            return true;
        };
        setStatusSources(sources);
    }
    void TearDown() override { resetStatusSources(); }

    static std::wstring zeroCounters() {
        std::wstring text;
        for (const StatEvent& e : getStatsTemplate())
            text += e.name + L":0\n";
        return text;
    }

    StatusSources sources;
};

}  // namespace

TEST_F(StatusTexts, BasicInfoHoldsTheFourIdentityLines) {
    EXPECT_EQ(buildBasicInfo(),
              L"COMPUTER NAME:HOST1\nMAC:0A:1B:2C:3D:4E:5F\nIP:10.0.0.7\nMASCHINE ID:1234-abcd");
}

TEST_F(StatusTexts, StatsOfAFreshServiceAreZeroCountersStateAndIdentity) {
    const std::wstring identity =
        L"\nCOMPUTER NAME:HOST1\nCOMPUTER MAC:0A:1B:2C:3D:4E:5F\nCOMPUTER IP:10.0.0.7\nMASCHINE ID:1234-abcd";
    EXPECT_EQ(buildStats(), zeroCounters() + L"ONACCESS:OFF" + identity);
    const std::wstring counters = zeroCounters();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), L'\n'), 19);

    sources.onAccessRunning = [] { return true; };
    setStatusSources(sources);
    _Statistics::getInstance().inc(INFECTED);
    const std::wstring stats = buildStats();
    EXPECT_NE(stats.find(L"INFECTED:1\n"), std::wstring::npos) << stats;
    EXPECT_NE(stats.find(L"DETECTIONS:1\nONACCESS:ON\n"), std::wstring::npos) << stats;
}

TEST_F(StatusTexts, LastUpdateIsNeverUntilTheUpdateStampsIt) {
    EXPECT_EQ(buildLastUpdate(), "LAST UPDATE:NEVER");
    ASSERT_EQ(setIRegValue(L"LastUpdate", 1765500000), 0);
    EXPECT_EQ(buildLastUpdate(), "LAST UPDATE:1765500000");
    // The value is a DWORD: read back unsigned.
    ASSERT_EQ(setIRegValue(L"LastUpdate", static_cast<int>(0xF0000000u)), 0);
    EXPECT_EQ(buildLastUpdate(), "LAST UPDATE:4026531840");
}

TEST_F(StatusTexts, ScanStatusNamesTheRunningScan) {
    struct Case {
        int result;
        int type;
        int64_t started;
        const char* text;
    } cases[] = {
        {-1, 0, 0, "SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:"},
        {0, 0, 1765500000, "SCAN TYPE:SCAN QUICK\nSTARTED AT:1765500000"},
        {0, 5, 1765500001, "SCAN TYPE:SCAN FULL\nSTARTED AT:1765500001"},
        {0, 8, 7, "SCAN TYPE:SCAN BOOT DRIVE\nSTARTED AT:7"},
        // Only the low 32 bits of the start time are shown.
        {0, 6, (int64_t{1} << 32) + 9, "SCAN TYPE:SCAN CUSTOM\nSTARTED AT:9"},
        // A scan without a usable type counts as none.
        {0, 9, 5, "SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:"},
    };
    for (const Case& c : cases) {
        sources.runningScan = [c](int64_t& started, int& type) {
            started = c.started;
            type = c.type;
            return c.result;
        };
        setStatusSources(sources);
        EXPECT_EQ(buildScanStatus(), c.text) << c.type;
    }
}

TEST_F(StatusTexts, AllInfosInTheirFixedOrder) {
    _Options& options = _Options::instance();
    options.setOptionString(2u, L"office");
    options.setOptionNumeric(7u, 1);
    options.setOptionNumeric(52u, 2);
    ASSERT_EQ(setIRegValue(L"LastUpdate", 1765500000), 0);
    const std::wstring expected = L"QVAPI:1.2.3.4\nEngine:8.3\nVDF:7.1\nAPC:0.0\n" + zeroCounters() +
                                  L"ONACCESS:OFF\nCOMPUTER NAME:HOST1\nCOMPUTER MAC:0A:1B:2C:3D:4E:5F\n"
                                  L"COMPUTER IP:10.0.0.7\nMASCHINE ID:1234-abcd\n"
                                  L"LAST UPDATE:1765500000\n"
                                  L"SCAN TYPE:NO_SCAN_RUNNING\nSTARTED AT:\n"
                                  L"ENABLE_ANTIMALWARE:ON\nAPC:FULL\nCLIENTVERSION:1.0.0.7\n"
                                  L"QUACNT:3\nPROFILENAME:office";
    EXPECT_EQ(buildAllInfos(), expected);
}

TEST_F(StatusTexts, SettingsLinesFollowTheirOptions) {
    struct Case {
        int apc;
        int antimalware;
        const wchar_t* apcLine;
        const wchar_t* amLine;
    } cases[] = {
        {0, 0, L"\nAPC:OFF\n", L"\nENABLE_ANTIMALWARE:OFF\n"},
        {1, 1, L"\nAPC:CHECK-ONLY\n", L"\nENABLE_ANTIMALWARE:ON\n"},
        {2, 1, L"\nAPC:FULL\n", L"\nENABLE_ANTIMALWARE:ON\n"},
    };
    _Options& options = _Options::instance();
    for (const Case& c : cases) {
        options.setOptionNumeric(52u, c.apc);
        options.setOptionNumeric(7u, c.antimalware);
        const std::wstring text = buildAllInfos();
        EXPECT_NE(text.find(c.apcLine), std::wstring::npos) << text;
        EXPECT_NE(text.find(c.amLine), std::wstring::npos) << text;
    }
}

TEST_F(StatusTexts, ClientVersionLineOnlyWhenTheProgramCarriesOne) {
    sources.clientVersion = [](std::wstring&) { return false; };
    setStatusSources(sources);
    const std::wstring text = buildAllInfos();
    EXPECT_EQ(text.find(L"CLIENTVERSION"), std::wstring::npos);
    EXPECT_NE(text.find(L"\nAPC:FULL\nQUACNT:3\n"), std::wstring::npos) << text;
}

TEST_F(StatusTexts, QuarantineEntriesAreCountedInTheFolderItself) {
    sources.quarantineCount = nullptr;  // the default: the folder on disk
    setStatusSources(sources);
    const std::string folder = WS2S(getQuarantineFolder());
    ASSERT_TRUE(kitbase::ensureFolder(folder));
    EXPECT_NE(buildAllInfos().find(L"\nQUACNT:0\n"), std::wstring::npos);
    testsupport::writeFile(folder + "/a.dat", "x");
    testsupport::writeFile(folder + "/b.dat", "x");
    testsupport::writeFile(folder + "/0cc175b9c0f1b6a831c399e269772661", "x");
    EXPECT_NE(buildAllInfos().find(L"\nQUACNT:2\n"), std::wstring::npos);
}

TEST_F(StatusTexts, JsonFormKeepsEverythingAfterTheFirstColonAndEscapes) {
    _Options::instance().setOptionString(2u, L"lab \"A\\B\"");
    sources.computerName = [] { return std::wstring(L"HOST\t1"); };
    setStatusSources(sources);
    const std::wstring json = buildAllInfosJSON();
    EXPECT_EQ(json.front(), L'{');
    EXPECT_EQ(json.back(), L'}');
    EXPECT_NE(json.find(L"\"COMPUTER MAC\":\"0A:1B:2C:3D:4E:5F\""), std::wstring::npos) << json;
    EXPECT_NE(json.find(L"\"STARTED AT\":\"\""), std::wstring::npos) << json;
    EXPECT_NE(json.find(L"\"COMPUTER NAME\":\"HOST\\t1\""), std::wstring::npos) << json;
    EXPECT_NE(json.find(L"\"PROFILENAME\":\"lab \\\"A\\\\B\\\"\"}"), std::wstring::npos) << json;
    EXPECT_NE(json.find(L"{\"QVAPI\":\"1.2.3.4\",\"Engine\":\"8.3\","), std::wstring::npos) << json;
}

TEST_F(StatusTexts, DefaultIdentityComesFromTheMachine) {
    resetStatusSources();
    const std::wstring text = buildBasicInfo();
    EXPECT_EQ(text.rfind(L"COMPUTER NAME:", 0), 0u);
    EXPECT_NE(text.find(L"\nMASCHINE ID:" + getMaschineID()), std::wstring::npos) << text;
}
