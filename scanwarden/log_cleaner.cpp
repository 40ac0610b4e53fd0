/*
 * Runs the log cleanup as a thread and as a direct call. `main` waits `kFirstCheck` seconds, then
 * alternates a pass with a wait of `kCheckInterval` for as long as the thread runs. `clean` runs
 * one full pass on the caller's thread. Each pass reads the injected clock once, lists the log
 * files, and deletes every file whose last change lies `kMaxAge` seconds or more before that
 * moment. Tests can fix "now" through the clock.
 */
#include "scanwarden/log_cleaner.h"

#include <ctime>
#include <string>
#include <vector>

#include "kitbase/core/datetime.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/held_files.h"
#include "kitbase/platform/winerror.h"

LogCleaner::LogCleaner(std::function<int64_t()> clock)
    : Thread(nullptr, L"LogCleaner"), clock_(std::move(clock)) {
    // An empty function, which is the default argument, falls back to `time()`, so `clock_` is
    // always callable in `cleanFiles`.
    if (!clock_)
        clock_ = [] { return static_cast<int64_t>(time(nullptr)); };
}

LogCleaner::~LogCleaner() {
    stop();
}

int LogCleaner::main() {
    SLEEP(kFirstCheck);
    while (isRunning()) {
        // The running check is passed in so that a stop request ends the pass between two files,
        // not only after the whole folder.
        cleanFiles([this] { return isRunning(); });
        SLEEP(kCheckInterval);
    }
    return 0;
}

void LogCleaner::clean() {
    // The check never asks to stop, so this pass reaches the end of the list even when the thread
    // is not running.
    cleanFiles([] { return true; });
}

void LogCleaner::cleanFiles(const std::function<bool()>& keepGoing) {
    // Read once per pass, so every file is measured against the same moment.
    const int64_t now = clock_();
    __trace__.debug(L"Checking the log files...");
    std::vector<std::wstring> files;
    listFiles(getLogFolder(), L"*.log?", files, true);
    if (!files.empty()) {
        const long long when = now;
        __trace__.debug(L"Now is: %ld - %ls", now, wctime(&when));
    }
    for (const auto& file : files) {
        if (!keepGoing())
            break;
        const int64_t changed = getChangedTime(file);
        // A zero or negative time means the change time could not be read, so the file is kept.
        if (changed <= 0) {
            __trace__.debug(L"Could not retrieve the last modification time of file %ls", file);
            continue;
        }
        __trace__.debug(L"File %ls has time: %ld", file, changed);
        // A time in the future makes the age negative: the file stays.
        if (now - changed >= kMaxAge) {
            __trace__.debug(
                L"LogCleanup: File %ls is older than %d days. It will be erased (now:%d - created:%ld)", file,
                kMaxAgeDays, now, changed);
            if (!kitbase::deleteFile(WS2S(file))) {
                __trace__.error(L"File %ls could not be erased as part of auto Log Cleanup. Code %d", file,
                                GetLastError());
            } else {
                __trace__.debug(L"File %ls erased as part of auto Log Cleanup (after %d days)", file,
                                kMaxAgeDays);
            }
        } else {
            __trace__.debug(L"LogCleanup: File %ls is NOT older than %d days. It will NOT be erased", file,
                            kMaxAgeDays);
        }
    }
}
