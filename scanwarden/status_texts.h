#pragma once
// The texts in which the service describes its state to clients of the command channel
// and to the heartbeat: lines of key ":" value separated by "\n", built fresh on every
// call from the live state of the service's components. Safe to call from several
// threads at once; every source is read through its owner's locked accessor.
#include <cstdint>
#include <functional>
#include <string>

// Where the texts take the values that do not come from the option store, the
// statistics or the registry. The defaults reach the machine and the service's own
// components; tests replace some or all of them (an empty function keeps the default).
struct StatusSources {
    // Identity of the machine.
    std::function<std::wstring()> computerName;
    std::function<std::wstring()> mac;
    std::function<std::wstring()> ipAddress;
    std::function<std::wstring()> maschineId;
    // The engine information text: "label:value\n" lines.
    std::function<std::wstring()> engineInfo;
    // On-access scanning runs.
    std::function<bool()> onAccessRunning;
    // The running scan: 0 with its start (seconds since 1970) and type, -1 when none runs.
    std::function<int(int64_t& started, int& type)> runningScan;
    // The number of quarantine entries.
    std::function<uint32_t()> quarantineCount;
    // The file version of the running program: false when it carries none.
    std::function<bool(std::wstring& version)> clientVersion;
};

// The machine's and the service's own sources.
StatusSources defaultStatusSources();
// Replaces the sources (each empty member keeps its default); `resetStatusSources`
// brings back the defaults.
void setStatusSources(const StatusSources& sources);
void resetStatusSources();
// The sources in force: the replacements where given, else the defaults. The channel's
// identity and engine answers read them too, so every answer agrees.
StatusSources statusSources();

// "COMPUTER NAME", "MAC", "IP" and "MASCHINE ID" lines.
std::wstring buildBasicInfo();
// The counters, the on-access state and the machine's identity.
std::wstring buildStats();
// "LAST UPDATE:" with the time of the last engine update, or "NEVER".
std::string buildLastUpdate();
// "SCAN TYPE:" and "STARTED AT:" of the running scan, or "NO_SCAN_RUNNING".
std::string buildScanStatus();
// Engine, statistics, update, scan, settings, version, quarantine and profile.
std::wstring buildAllInfos();
// The all-information text as one flat JSON object.
std::wstring buildAllInfosJSON();
