#pragma once
// The log cleaner ("LogCleaner"): once an hour, deletes the log files of the log
// folder that were last changed seven days ago or earlier. A log that a trace of this
// process holds open is never deleted (the delete is refused); it is tried again an
// hour later.
#include <cstdint>
#include <functional>

#include "kitbase/core/thread.h"

class LogCleaner : public Thread {
public:
    // Age from which a log file is deleted, in seconds (7 days), and the waits.
    static constexpr int64_t kMaxAge = 604800;
    static constexpr int kMaxAgeDays = 7;
    static constexpr unsigned int kFirstCheck = 900;
    static constexpr unsigned int kCheckInterval = 3600;

    // `clock` gives the time now in seconds since 1970 (the system clock when empty).
    explicit LogCleaner(std::function<int64_t()> clock = {});
    ~LogCleaner() override;

    int main() override;
    // One pass over the log folder, to its end.
    void clean();

    using Thread::setStepTime;

private:
    void cleanFiles(const std::function<bool()>& keepGoing);

    std::function<int64_t()> clock_;
};
