// The program's entry point: started by the service manager (no arguments) it runs the
// service; started with arguments it is the service's administration tool.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/network.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/format.h"
#include "kitbase/platform/private_files.h"
#include "kitbase/services/mix_panel.h"
#include "kitbase/services/service_base.h"
#include "scanwarden/av_service.h"
#include "scanwarden/heartbeat.h"
#include "scanwarden/options.h"
#include "scanwarden/quarantine.h"
#include "scanwarden/update.h"

namespace {

// Filled from the OEM string resources in `main` before either path runs. Install, remove, start,
// stop and reload use the service name; the version output uses the display name.
std::wstring g_serviceName, g_displayName, g_description;

// Under a test's data root, the outside services may be pointed elsewhere ("host:port"):
// the public-address lookup and the analytics service.
void applyOutsideServiceOverrides() {
    auto split = [](const std::string& value, void (*apply)(const std::string&, const std::string&)) {
        const size_t colon = value.rfind(':');
        if (!value.empty() && colon != std::string::npos)
            apply(value.substr(0, colon), value.substr(colon + 1));
    };
    split(kitbase::testOverride("KITBASE_PUBLIC_IP_SERVICE"), &setPublicIPService);
    split(kitbase::testOverride("KITBASE_ANALYTICS_SERVICE"), &setMixPanelService);
}

void print(const std::wstring& text) {
    // The text is converted to narrow bytes and flushed at once, so it is not left in the buffer.
    std::string bytes = WS2S(text);
    fputs(bytes.c_str(), stdout);
    fflush(stdout);
}

// A stop request from the terminal ends the wait for a key like a key would.
void onStopSignal(int) {}

// Replacing the default action keeps Ctrl+C or a terminate request from ending the process
// outright, so the console run still reaches `OnStop`.
void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the read for the key returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int runAsService(TraceLevel level) {
    // Ownership of the log, index, temporary and quarantine folders is taken before the trace is
    // opened in the log folder.
    TakeOwnership(getLogFolder().c_str());
    TakeOwnership(getIDXFolder().c_str());
    TakeOwnership(getTmp().c_str());
    TakeOwnership(getQuarantineFolder().c_str());
    inittrace(getLogFile(L""), level, false, true);
    __trace__.debug(L"Starting as a service");
    // `Run` returns only when the service ends. On failure the system error code is printed as
    // eight hex digits; 0 is returned either way.
    if (!CServiceBase::Run(CAVService::instance()))
        print(kitbase::wformat(L"Service failed to run w/err 0x%08lx\n", GetLastError()));
    return 0;
}

int runConsole(const std::vector<std::wstring>& words, TraceLevel level) {
    inittrace(getLogFile(L""), level, true, false);
    _Options& options = _Options::instance();
    // Index 0 is the program path. Words that do not start with '-' or '/' are skipped, and the
    // key is matched without its sign and case-insensitively, so "/Install" and "-install" are the
    // same. Commands that return end the scan, while update, notelemetry, noheartbeat and loglevel
    // let later words run, so "-noheartbeat -console" starts the console run with the heartbeat
    // off.
    for (size_t i = 1; i < words.size(); ++i) {
        const std::wstring& word = words[i];
        if (word.empty() || (word[0] != L'-' && word[0] != L'/'))
            continue;
        __trace__.debug(L"Command line parameter %d:%ls", static_cast<int>(i), word);
        const std::wstring key = lower(word.substr(1));
        // Guards the commands that take the following word as their argument.
        const bool hasNext = i + 1 < words.size();
        if (key == L"configtest") {
            if (!hasNext) {
                __trace__.error(L"No conf file specified");
                return 1;
            }
            __trace__.info(L"Performing configuration file test for %ls", words[i + 1]);
            options.setConfigFile(words[i + 1]);
            options.verifyConfigFile(words[i + 1]);
            return 0;
        } else if (key == L"qualist") {
            // Built as the channel would answer it; only the listing's records show.
            std::string answer;
            _Quarantine& quarantine = _Quarantine::instance();
            quarantine.setQuarantineFolder(getQuarantineFolder());
            quarantine.answerEntryList(answer, true);
            return 0;
        } else if (key == L"heartbeattest") {
            __trace__.info(L"Performing heartbeat test");
            runHeartbeatTest();
            return 0;
        } else if (key == L"version") {
            std::wstring version;
            if (getFileVersionInfo(getThisBinaryPath(nullptr), version) != 0 || version.empty())
                version = L"0.0.0.0";
            print(kitbase::wformat(L"\n%ls\n%ls\nVersion:%ls", getThisBinaryPath(nullptr), g_displayName,
                                   version));
            return 0;
        } else if (key == L"v") {
            std::wstring version;
            if (getFileVersionInfo(getThisBinaryPath(nullptr), version) != 0 || version.empty())
                version = L"0.0.0.0";
            print(kitbase::wformat(L"\n%ls", version));
            return 0;
        } else if (key == L"update") {
            // No return here: after the update, the loop goes on to later words.
            Update::instance().doUpdate(true);
        } else if (key == L"install") {
            InstallService(g_serviceName.c_str(), g_displayName.c_str(), 2, L"", L"LocalSystem", nullptr,
                           g_description.c_str());
            return 0;
        } else if (key == L"remove" || key == L"delete" || key == L"uninstall") {
            UninstallService(g_serviceName.c_str());
            return 0;
        } else if (key == L"config") {
            // The existing file at the configuration path is removed before `writeCfg` writes the
            // store's values to that same path.
            std::remove(WS2S(getConfigFile()).c_str());
            options.setConfigFile(getConfigFile());
            options.writeCfg();
            return 0;
        } else if (key == L"notelemetry") {
            // Takes effect for commands later on the same line, such as -console.
            options.setOptionNumeric(L"telemetry", 0);
            __trace__.debug(L"No telemetry set in cmdline");
        } else if (key == L"noheartbeat") {
            options.setOptionNumeric(L"heartbeat", 0);
            __trace__.debug(L"No heartbeat set in cmdline");
        } else if (key == L"start") {
            controlService(g_serviceName, SERVICE_COMMAND_START);
            return 0;
        } else if (key == L"stop") {
            controlService(g_serviceName, 1);
            return 0;
        } else if (key == L"reload") {
            // The WSCSync value is cleared before the service is sent the custom control code.
            setIRegValue(L"WSCSync", 0);
            controlService(g_serviceName, static_cast<int>(0xBADBEEF));
            return 0;
        } else if (key == L"console") {
            CAVService& service = CAVService::instance();
            installStopSignals();
            // The service starts inside this process with no arguments. It runs until a key or a
            // stop signal makes `getchar` return, and then `OnStop` shuts it down.
            service.OnStart(0, nullptr);
            __trace__.info(L"\nPress any key to stop");
            getchar();
            service.OnStop();
            return 0;
        } else if (key == L"loglevel") {
            if (!hasNext) {
                __trace__.error(L"No loglevel specified");
                return 1;
            }
            // A value of 0 is refused. Otherwise the level applies to this run's trace, and `++i`
            // skips the level word so it is not read as a command.
            const uint32_t value = WS2I(words[i + 1]);
            if (value == 0) {
                __trace__.error(L"Invalid loglevel specified");
                return 1;
            }
            print(kitbase::wformat(L"\nSetting loglevel to %d", value));
            __trace__.setTraceLevel(static_cast<TraceLevel>(value));
            ++i;
        } else if (key == L"help") {
            print(
                L"\nSyntax: "
                L"version|help|install|remove/delete/uninstall|config|console|start|stop|reload|loglevel "
                L"<1-5>|version");
            return 0;
        }
    }
    // Reached when no word was a returning command, for example with only "-update", or when every
    // word lacks a sign.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Applied before anything else, so every later lookup goes to the overridden services.
    applyOutsideServiceOverrides();
    std::vector<std::wstring> words;
    for (int i = 0; i < argc; ++i)
        words.push_back(S2WS(argv[i]));
    // The three strings come from the OEM resource table. The service name is also handed to the
    // service class before either path runs.
    g_serviceName = getString(1029);
    g_displayName = getString(1031);
    g_description = getString(1030);
    CAVService::setServiceName(g_serviceName);
    // Option id 11 is the one `options.cpp` names `kLogLevel`; its value becomes the initial trace
    // level for both paths.
    const TraceLevel level = static_cast<TraceLevel>(_Options::instance().getOptionNumeric(11u));
    // Only the program path means the service manager started the process; any argument selects
    // the console path.
    const int code = words.size() <= 1 ? runAsService(level) : runConsole(words, level);
    // The trace is closed and stdout flushed by hand, because `_exit` runs no atexit handlers and
    // flushes no stdio buffers.
    closetrace();
    fflush(stdout);
    // The service's threads are stopped; the process-wide objects go without running
    // their destructors under a library that is being unloaded.
    _exit(code);
}
