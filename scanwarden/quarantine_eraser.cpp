/*
 * Runs the eraser thread over a locked vector of paths filled by add. Each sweep swaps the whole
 * vector out under the lock and deletes the files without holding it, logging each outcome. The
 * thread loop sweeps, then sleeps in 50 ms steps up to the configured period, and one more sweep
 * follows the loop after stop.
 */
#include "scanwarden/quarantine_eraser.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "kitbase/core/trace.h"
#include "kitbase/services/quarantine_ops.h"

QuarantineEraser::QuarantineEraser() : Thread(nullptr, L"QuarantineEraser") {}

QuarantineEraser::~QuarantineEraser() {
    // The body uses this object's members: it ends before they go.
    stop();
    join(-1);
}

void QuarantineEraser::add(const std::wstring& path) {
    AutoCriticalSection guard(lock_);
    queue_.push_back(path);
}

std::vector<std::wstring> QuarantineEraser::pending() const {
    AutoCriticalSection guard(lock_);
    return queue_;
}

size_t QuarantineEraser::sweep() {
    std::vector<std::wstring> work;
    {
        AutoCriticalSection guard(lock_);
        // Swapping leaves queue_ empty, so a path added during the deletions below waits for the
        // next sweep rather than being lost or deleted twice.
        work.swap(queue_);
    }
    size_t erased = 0;
    for (const auto& path : work) {
        // A failed deletion is logged and not queued again; only successful deletions count toward
        // the returned number.
        if (SmartDeleteFile(path) != 0) {
            __trace__.error(L"File %ls cannot be erased as part of the Move to Quarantine", path);
        } else {
            __trace__.info(L"File %ls successfully erased as part of the Move to Quarantine", path);
            ++erased;
        }
    }
    return erased;
}

int QuarantineEraser::main() {
    while (isRunning()) {
        sweep();
        const auto period = std::chrono::milliseconds(periodMs_.load());
        const auto step = std::chrono::milliseconds(50);
        // Short steps let a stop end the wait within about 50 ms, and min keeps the last step from
        // overshooting: a 120 ms period sleeps 50, 50, then 20.
        for (auto waited = std::chrono::milliseconds(0); waited < period && isRunning(); waited += step)
            std::this_thread::sleep_for(std::min(step, period - waited));
    }
    // Files queued while the thread was stopping are not left behind.
    sweep();
    return 0;
}
