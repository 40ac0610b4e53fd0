/*
 * Runs the tray supervisor's loop. Each round checks for the tray program's named mutex. When the
 * mutex is absent, it starts the tray program with -autorestart in the active user session. It
 * then sleeps kCheckInterval.
 */
#include "scanwarden/supervise_lumenpost.h"

#include "kitbase/core/folders.h"
#include "kitbase/core/kernel_objects.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/spawner.h"
#include "scanwarden/user_session.h"

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;

}  // namespace

SuperviseLumenpost::SuperviseLumenpost() : Thread(nullptr, L"SuperviseLumenpost") {}

SuperviseLumenpost::~SuperviseLumenpost() {
    // Stops the loop before the object goes.
    stop();
}

int SuperviseLumenpost::main() {
    while (isRunning()) {
        check();
        SLEEP(kCheckInterval);
    }
    return 0;
}

void SuperviseLumenpost::check() {
    Mutex tray(kTrayMutex);
    // An existing mutex means the tray program runs, so nothing is started.
    if (tray.checkIfExists())
        return;
    __trace__.debug(L"lumenpost.exe is being started.");
    // The path is quoted, so that a program folder with blanks names one program.
    const std::wstring commandLine =
        S2WS(kitbase::quoteCommandLineArgumentIfNeeded(WS2S(getTrayApp()))) + L" -autorestart";
    const DWORD session = getActiveSessionId();
    // Without an active user session the start is skipped until the next round.
    if (session == kNoSession)
        return;
    startInUserSession(session, commandLine);
}
