/*
 * Sets an environment variable under one process-wide mutex, and skips the write when getenv
 * already returns the same text.
 */
#include "kitbase/platform/environment.h"

#include <cstdlib>
#include <mutex>

#include "kitbase/platform/winerror.h"

namespace kitbase {

namespace {
std::mutex g_environmentLock;
}

bool setEnvironmentIfChanged(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_environmentLock);
    const char* current = getenv(name.c_str());
    // An unset variable is always written, even with an empty value.
    if (current && value == current)
        return true;
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace kitbase
