#pragma once
// What the command dispatcher operates on besides the option store, the statistics and
// the files: the scanner, the scan manager, the update thread, the quarantine manager,
// the service's notification store, and the starting of programs. The defaults reach
// the service's own components; tests replace some of them (an empty member keeps its
// default).
#include <chrono>
#include <functional>
#include <string>

struct CommandTargets {
    // Scanner facade: on-access state and its switching (0 done, -1 refused).
    std::function<bool()> onAccessRunning;
    std::function<int()> startOnAccess;
    std::function<int()> stopOnAccess;

    // Scan manager: 0 started, 1 a scan runs, 2 an update runs; stopScan 1 when a
    // running scan was told to stop.
    std::function<unsigned int(int type, bool scheduled)> startScan;
    std::function<unsigned int(const std::wstring& folder, bool scheduled)> startPathScan;
    std::function<unsigned int()> stopScan;

    // Update thread: 0 accepted, 4115 an update runs, 4116 a scan runs.
    std::function<unsigned int()> triggerUpdate;

    // Quarantine manager, on full paths of ".dat" index files.
    std::function<unsigned int(const std::wstring& path)> deleteEntry;
    std::function<unsigned int(const std::wstring& path)> restoreEntry;
    // 0 clean, 1 still detected, anything else the rescan did not run.
    std::function<int(const std::wstring& path)> rescanEntry;
    // The channel answers of the quarantine: one entry (the whole request is given),
    // the list of entries, and the newest entries. The answer is left as it is where
    // the manager sets none.
    std::function<void(const std::wstring& request, std::string& answer, bool json)> answerEntryInfo;
    std::function<void(std::string& answer, bool json)> answerEntryList;
    std::function<void(const std::wstring& request, std::string& answer, bool json)> answerQuickInfo;

    // The service's notification store.
    std::function<void(const std::wstring& text)> notify;
    std::function<std::wstring()> lastNotification;

    // Starts a program with its parameters, hidden and detached: it survives this
    // service. True when it runs.
    std::function<bool(const std::wstring& program, const std::wstring& parameters)> startProgram;
    // The pause before the service restarts itself.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The service's own targets.
CommandTargets defaultCommandTargets();
// `targets` with every empty member filled from the defaults.
CommandTargets completeCommandTargets(const CommandTargets& targets);

// Starts a program detached from this process (its own session, not our child), in
// the program's folder: true when it runs.
bool startDetached(const std::wstring& program, const std::wstring& parameters);
