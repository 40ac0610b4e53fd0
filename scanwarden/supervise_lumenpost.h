#pragma once
// The tray supervisor ("SuperviseLumenpost"): once a minute, the first time at once,
// looks whether the tray program holds its single-instance mutex and, when it does
// not, starts the tray program in the active user's session. Looking never creates
// the mutex, so the tray program, which runs as the session's user, can always take
// it.
#include "kitbase/core/thread.h"

class SuperviseLumenpost : public Thread {
public:
    // The tray program's mutex and the wait between two checks, in seconds.
    static constexpr const wchar_t* kTrayMutex = L"Global\\lumenpost-Global";
    static constexpr unsigned int kCheckInterval = 60;

    SuperviseLumenpost();
    ~SuperviseLumenpost() override;

    int main() override;
    // One check: starts the tray program when it is not running.
    void check();

    using Thread::setStepTime;
};
