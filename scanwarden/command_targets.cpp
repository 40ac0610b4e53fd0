/*
 * Builds the command targets that the dispatcher works through. defaultCommandTargets wires each
 * member to a lambda that reaches one of the service's singletons: the scanner facade, the scan
 * manager, the update thread, the quarantine manager or the service's notification store. The
 * exceptions are the program starter, which is startDetached, and the pause, which is a plain
 * thread sleep. completeCommandTargets starts from those defaults and lets a caller's non-empty
 * members replace them one by one. The singletons are looked up only when a lambda runs, not when
 * the targets are built.
 */
#include "scanwarden/command_targets.h"

#include <thread>

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/spawner.h"
#include "kitbase/platform/winerror.h"
#include "scanwarden/av_scanner.h"
#include "scanwarden/av_service.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/update.h"

// The program path is quoted so that a path with blanks stays one argument. The parameters are
// appended unquoted, so a string such as "/F /IM lumenpost.exe" keeps its separate words. The
// program's own folder, taken with getPath, is passed along with the command line.
bool startDetached(const std::wstring& program, const std::wstring& parameters) {
    std::string commandLine = kitbase::quoteCommandLineArgument(WS2S(program));
    if (!parameters.empty())
        commandLine += " " + WS2S(parameters);
    __trace__.debug(L"About to execute '%ls' with parameter '%ls'", program, parameters);
    if (!kitbase::spawnDetached(commandLine, WS2S(getPath(program)))) {
        // The error code is read before either trace call runs, so it still belongs to the failed
        // spawn.
        const DWORD code = GetLastError();
        __trace__.error(L"Could not execute the program '%ls'. Code %d - '%ls'", program, code,
                        tgetErrorString(code));
        return false;
    }
    __trace__.debug(L"Successfully executed '%ls' with parameter '%ls'", program, parameters);
    return true;
}

CommandTargets defaultCommandTargets() {
    CommandTargets t;
    // Each lambda calls instance() only when it is invoked, so building the targets creates no
    // scanner, scan manager, update or quarantine object.
    t.onAccessRunning = [] { return _AVScanner::instance().isOAActive(); };
    t.startOnAccess = [] { return _AVScanner::instance().startOnAccess(); };
    t.stopOnAccess = [] { return _AVScanner::instance().stopOnAccess(); };
    t.startScan = [](int type, bool scheduled) {
        return _DirectoryScannerManager::instance().startScan(type, scheduled);
    };
    t.startPathScan = [](const std::wstring& folder, bool scheduled) {
        return _DirectoryScannerManager::instance().startPathScan(folder, scheduled);
    };
    t.stopScan = [] { return _DirectoryScannerManager::instance().stopScan(); };
    t.triggerUpdate = [] { return Update::instance().triggerUpdate(); };
    t.deleteEntry = [](const std::wstring& path) { return _Quarantine::instance().deleteEntry(path); };
    t.restoreEntry = [](const std::wstring& path) { return _Quarantine::instance().restoreEntry(path); };
    t.rescanEntry = [](const std::wstring& path) { return _Quarantine::instance().rescanEntry(path); };
    t.answerEntryInfo = [](const std::wstring& request, std::string& answer, bool json) {
        _Quarantine::instance().answerEntryInfo(request, answer, json);
    };
    t.answerEntryList = [](std::string& answer, bool json) {
        _Quarantine::instance().answerEntryList(answer, json);
    };
    t.answerQuickInfo = [](const std::wstring& request, std::string& answer, bool json) {
        _Quarantine::instance().answerQuickInfo(request, answer, json);
    };
    t.notify = [](const std::wstring& text) { CAVService::instance().notify(text); };
    t.lastNotification = [] { return CAVService::instance().lastNotification(); };
    // A plain function pointer is stored in the std::function, so tests can replace it like any
    // other member.
    t.startProgram = &startDetached;
    t.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return t;
}

CommandTargets completeCommandTargets(const CommandTargets& given) {
    CommandTargets t = defaultCommandTargets();
    // A replacement is taken only when it is non-empty; an empty member of `given` keeps the
    // default. Being generic, the lambda serves every member whatever its function type.
    auto pick = [](auto& target, const auto& replacement) {
        if (replacement)
            target = replacement;
    };
    pick(t.onAccessRunning, given.onAccessRunning);
    pick(t.startOnAccess, given.startOnAccess);
    pick(t.stopOnAccess, given.stopOnAccess);
    pick(t.startScan, given.startScan);
    pick(t.startPathScan, given.startPathScan);
    pick(t.stopScan, given.stopScan);
    pick(t.triggerUpdate, given.triggerUpdate);
    pick(t.deleteEntry, given.deleteEntry);
    pick(t.restoreEntry, given.restoreEntry);
    pick(t.rescanEntry, given.rescanEntry);
    pick(t.answerEntryInfo, given.answerEntryInfo);
    pick(t.answerEntryList, given.answerEntryList);
    pick(t.answerQuickInfo, given.answerQuickInfo);
    pick(t.notify, given.notify);
    pick(t.lastNotification, given.lastNotification);
    pick(t.startProgram, given.startProgram);
    pick(t.sleep, given.sleep);
    return t;
}
