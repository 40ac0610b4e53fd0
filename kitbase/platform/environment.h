#pragma once
// The process environment. Other threads (libcurl among them) read it without any lock
// of ours, so it is written as rarely as possible: only when a value changes, and one
// writer at a time.
#include <string>

#include "kitbase/export.h"

namespace kitbase {

// Sets the variable to `value` unless it holds that value already. True when the
// variable holds the value afterwards.
KITBASE_API bool setEnvironmentIfChanged(const std::string& name, const std::string& value);

}  // namespace kitbase
