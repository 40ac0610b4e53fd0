/*
 * Builds the service's status texts from a set of value sources that tests can override. A
 * process-wide StatusSources, guarded by a mutex, holds the replacements. On every call
 * statusSources lays them over a fresh defaultStatusSources and returns a copy, so the builders
 * call the sources without holding the lock. Each builder takes one merged copy and passes it to
 * the shared helpers statsText and scanStatusText. Settings come from the option store and the
 * last update time from the registry.
 */
#include "scanwarden/status_texts.h"

#include <mutex>
#include <vector>

#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/network.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/scan_profiles.h"

namespace {

// Keys into the option store: the profile name is read as a string, the other two as numbers.
constexpr unsigned int kOptionProfileName = 2;
constexpr unsigned int kOptionEnableAntiMalware = 7;
constexpr unsigned int kOptionAPCMode = 52;

// Replacements set by setStatusSources, where an empty member means the default applies; every
// read and write goes through g_sourcesLock.
std::mutex g_sourcesLock;
StatusSources g_sources;

}  // namespace

StatusSources statusSources() {
    // The defaults are built before the lock is taken; the functions they hold are called later,
    // outside it.
    StatusSources sources = defaultStatusSources();
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    // Copies a replacement only when its function is non-empty, so a partly filled set overrides
    // just those members.
    auto pick = [](auto& target, const auto& replacement) {
        if (replacement)
            target = replacement;
    };
    pick(sources.computerName, g_sources.computerName);
    pick(sources.mac, g_sources.mac);
    pick(sources.ipAddress, g_sources.ipAddress);
    pick(sources.maschineId, g_sources.maschineId);
    pick(sources.engineInfo, g_sources.engineInfo);
    pick(sources.onAccessRunning, g_sources.onAccessRunning);
    pick(sources.runningScan, g_sources.runningScan);
    pick(sources.quarantineCount, g_sources.quarantineCount);
    pick(sources.clientVersion, g_sources.clientVersion);
    return sources;
}

namespace {

std::wstring statsText(const StatusSources& sources) {
    __trace__.debug(L"->GETSTATS");
    std::wstring text = _Statistics::getInstance().toString();
    text += L"ONACCESS:";
    text += S2WS(sources.onAccessRunning() ? RESP_ON : RESP_OFF);
    text += L"\nCOMPUTER NAME:" + sources.computerName();
    text += L"\nCOMPUTER MAC:" + sources.mac();
    text += L"\nCOMPUTER IP:" + sources.ipAddress();
    text += L"\nMASCHINE ID:" + sources.maschineId();
    return text;
}

std::string scanStatusText(const StatusSources& sources) {
    __trace__.debug(L"->CMD_GETSCANSTATUS");
    int64_t started = 0;
    int type = -1;
    // Any non-zero result counts as no scan. An unknown type, whose name is null, also falls
    // through to the no-scan text.
    if (sources.runningScan(started, type) == 0) {
        const wchar_t* name = scanTypeName(type);
        // STARTED AT gets the start time cut to an unsigned 32-bit number.
        if (name != nullptr)
            return "SCAN TYPE:" + WS2S(name) + "\nSTARTED AT:" + I2S(static_cast<uint32_t>(started));
    }
    // The no-scan form keeps both keys and leaves STARTED AT empty, so a reader always finds the
    // same two lines.
    return std::string("SCAN TYPE:") + MSG_NO_SCAN + "\nSTARTED AT:";
}

}  // namespace

void setStatusSources(const StatusSources& sources) {
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    // Copies the whole set, so a member that is empty now drops an earlier replacement for it.
    g_sources = sources;
}

void resetStatusSources() {
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    g_sources = StatusSources();
}

StatusSources defaultStatusSources() {
    StatusSources sources;
    sources.computerName = [] { return getComputerName(); };
    sources.mac = [] { return getMAC(); };
    sources.ipAddress = [] { return getIPAddress(); };
    sources.maschineId = [] { return getMaschineID(); };
    sources.quarantineCount = [] {
        // Counted in the folder itself, so the count is right before the quarantine
        // manager knows its folder.
        std::vector<std::wstring> entries;
        // Counts the *.dat files in the quarantine folder; the names gathered in entries are not
        // used.
        return static_cast<uint32_t>(listFiles(getQuarantineFolder(), L"*.dat", entries, false));
    };
    sources.clientVersion = [](std::wstring& version) {
        return getFileVersionInfo(getThisBinaryPath(nullptr), version) == 0;
    };
    sources.engineInfo = [] { return _AVScanner::instance().versions().toString(); };
    sources.onAccessRunning = [] { return _AVScanner::instance().isOAActive(); };
    sources.runningScan = [](int64_t& started, int& type) {
        long long start = 0;
        // The start is read into a long long and copied into started. The result passes through
        // unchanged, so 0 still means a scan runs.
        const int result = _DirectoryScannerManager::instance().getLastScanInfo(start, type);
        started = start;
        return result;
    };
    return sources;
}

std::wstring buildBasicInfo() {
    const StatusSources sources = statusSources();
    return L"COMPUTER NAME:" + sources.computerName() + L"\nMAC:" + sources.mac() + L"\nIP:" +
           sources.ipAddress() + L"\nMASCHINE ID:" + sources.maschineId();
}

std::wstring buildStats() {
    return statsText(statusSources());
}

std::string buildLastUpdate() {
    __trace__.debug(L"->GETLASTUPDATE");
    // The registry holds the last update in seconds. A stored 0xFFFFFFFF prints as NEVER; any
    // other value prints as an unsigned number.
    const uint32_t last = static_cast<uint32_t>(getIRegValue(L"LastUpdate"));
    return "LAST UPDATE:" + (last == 0xFFFFFFFFu ? std::string("NEVER") : I2S(last));
}

std::string buildScanStatus() {
    return scanStatusText(statusSources());
}

std::wstring buildAllInfos() {
    // One merged copy serves the whole text, so a replacement cannot change between its parts.
    const StatusSources sources = statusSources();
    _Options& options = _Options::instance();
    std::wstring text = sources.engineInfo();
    text += statsText(sources);
    text += L"\n" + S2WS(buildLastUpdate());
    text += L"\n" + S2WS(scanStatusText(sources));
    text += L"\nENABLE_ANTIMALWARE:";
    text += options.getOptionNumeric(kOptionEnableAntiMalware) == 0 ? L"OFF" : L"ON";
    text += L"\nAPC:";
    // Maps 0, 1 and 2 to OFF, CHECK-ONLY and FULL; any other value shows as "?".
    switch (options.getOptionNumeric(kOptionAPCMode)) {
        case 0:
            text += L"OFF";
            break;
        case 1:
            text += L"CHECK-ONLY";
            break;
        case 2:
            text += L"FULL";
            break;
        default:
            text += L"?";
            break;
    }
    std::wstring version;
    // Without a version the CLIENTVERSION line is left out entirely.
    if (sources.clientVersion(version))
        text += L"\nCLIENTVERSION:" + version;
    text += L"\nQUACNT:" + I2WS(sources.quarantineCount());
    text += L"\nPROFILENAME:" + options.getOptionString(kOptionProfileName);
    return text;
}

std::wstring buildAllInfosJSON() {
    return convertToJSON(buildAllInfos());
}
