// lumenpost.exe [-autorestart] [-port N] [-interval MS]: the tray program.
//
// Holds the single-instance mutex "Global\lumenpost-Global" while it runs; a second
// instance ends at once. Every interval (5,000 ms unless given) it asks the service
// for the last notification ("GETLASTALERT" on 127.0.0.1, the option table's plain
// port unless given) and writes each new one to its log, "lumenpost.log" in the
// user's data folder of the product. "-autorestart" marks a start by the service's
// tray supervisor. SIGTERM, SIGINT and SIGHUP end it cleanly.
//
// Exit codes: 0 ended by a signal, 1 another instance runs, 2 bad arguments or the
// mutex could not be created.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "kitbase/core/folders.h"
#include "kitbase/core/kernel_objects.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_vocabulary.h"

namespace {

constexpr long kDefaultIntervalMs = 5000;
// The service's answer when it has no notification.
constexpr const wchar_t* kNoNotification = L"##";

struct Settings {
    bool autorestart = false;
    int port = 0;  // 0: the option table's plain port
    long intervalMs = kDefaultIntervalMs;
};

bool readNumber(const char* text, long min, long max, long& value) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    value = v;
    return true;
}

bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long value = 0;
        if (arg == "-autorestart") {
            settings.autorestart = true;
        } else if (arg == "-port" && i + 1 < argc && readNumber(argv[i + 1], 1, 65535, value)) {
            settings.port = static_cast<int>(value);
            ++i;
        } else if (arg == "-interval" && i + 1 < argc && readNumber(argv[i + 1], 1, 86400000, value)) {
            settings.intervalMs = value;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// Waits for one of the blocked signals at most `ms`; its number, or 0 on time-out.
int waitForSignal(const sigset_t& signals, long ms) {
    timespec limit{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) {
        int sig = sigtimedwait(&signals, nullptr, &limit);
        if (sig > 0)
            return sig;
        if (errno != EINTR)
            return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parse(argc, argv, settings))
        return 2;

    // The ending signals are taken synchronously, between two fetches.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    Mutex instance(L"Global\\lumenpost-Global");
    const DWORD created = instance.Create();
    if (created == ERROR_ALREADY_EXISTS)
        return 1;
    if (created != ERROR_SUCCESS)
        return 2;

    Trace log;
    log._inittrace(createPath(getAppDataFolder(), L"lumenpost.log"), TRACE_INFO, false, false, false);
    log.info(L"lumenpost started%ls", settings.autorestart ? L" with -autorestart" : L"");

    std::unique_ptr<ProtocolClient> client =
        settings.port ? std::make_unique<ProtocolClient>(L"lumenpost", L"127.0.0.1", settings.port)
                      : std::make_unique<ProtocolClient>(L"lumenpost");
    std::wstring last;
    int sig = 0;
    while (!(sig = waitForSignal(signals, settings.intervalMs))) {
        std::wstring notification;
        if (client->genericLongCommand(CMD_GETLASTALERT, notification) != 0)
            continue;
        if (notification.empty() || notification == kNoNotification || notification == last)
            continue;
        last = notification;
        log.info(L"Notification: %ls", notification);
    }
    log.info(L"lumenpost ends on signal %d", sig);
    log._closetrace(true);
    instance.Destroy();
    return 0;
}
