#pragma once
// Permission bits of files the product writes itself.
#include <string>

#include "kitbase/export.h"

namespace kitbase {

// Adds execute permission wherever the file grants read permission (owner, group,
// others). A symbolic link at the path is not followed. False with the last error set
// on failure.
KITBASE_API bool makeExecutable(const std::string& path);

}  // namespace kitbase
