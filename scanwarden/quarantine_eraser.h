#pragma once
// The quarantine eraser ("QuarantineEraser"): deletes, every few seconds, the source
// files that were copied into quarantine (and the files that the on-demand action
// deletes). The queue is taken as a whole under the lock and worked through outside
// it, so adding never waits for a deletion; paths queued when the thread stops are
// deleted by a final sweep.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kitbase/core/locks.h"
#include "kitbase/core/thread.h"

class QuarantineEraser : public Thread {
public:
    QuarantineEraser();
    ~QuarantineEraser() override;

    int main() override;

    // Queues a file for deletion.
    void add(const std::wstring& path);
    // The queue's lock; held by callers that queue several paths as one step.
    CriticalSection& lock() { return lock_; }
    // Queues a file; the caller holds lock().
    void addLocked(const std::wstring& path) { queue_.push_back(path); }
    // Deletes every queued file now: the number deleted. Failures are logged and
    // dropped.
    size_t sweep();
    // A copy of the queue.
    std::vector<std::wstring> pending() const;

    // Tests shorten the pause between two sweeps and the thread's sleep steps.
    void setPeriod(std::chrono::milliseconds period) { periodMs_ = period.count(); }
    using Thread::setStepTime;

private:
    mutable CriticalSection lock_;
    std::vector<std::wstring> queue_;
    std::atomic<int64_t> periodMs_{5000};
};
