#pragma once
// Files this process holds open without sharing their deletion, as a Windows program
// does that opens a file without delete sharing: while a file is held, deleting it
// through deleteFile is refused with ERROR_SHARING_VIOLATION. Linux would let the
// file be unlinked under the holder, and whatever the holder writes afterwards would
// vanish with it. Files are known by device and inode, so a held file is recognised
// under every name (also after it has been renamed). Safe to use from any thread.
#include <functional>
#include <string>

#include "kitbase/export.h"
#include "kitbase/platform/wintypes.h"

namespace kitbase {

// Runs `opener` (which returns a descriptor, or -1) and holds the file it opened;
// a deleteFile running at the same time sees the file either held or not yet there.
// Returns the opener's result.
KITBASE_API int openHeldFile(const std::function<int()>& opener);
// Holds the file open on `fd` (one more hold when it is held already).
KITBASE_API void holdFile(int fd);
// Drops one hold of the file open on `fd`; call before closing it.
KITBASE_API void releaseHeldFile(int fd);
// Whether the file at `path` is held.
KITBASE_API bool isFileHeld(const std::string& path);

// Deletes a file: TRUE when deleted; FALSE with the last error set otherwise
// (ERROR_SHARING_VIOLATION for a held file, ERROR_FILE_NOT_FOUND for a missing one,
// ERROR_ACCESS_DENIED for a folder or a file that may not be removed).
KITBASE_API BOOL deleteFile(const std::string& path);

}  // namespace kitbase
