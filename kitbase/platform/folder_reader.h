#pragma once
// Reading one folder for a tree walk: the entries of an opened folder with their kind,
// taken without following symbolic links, and the kind of file system a path lies on
// (so that walks can leave out the kernel's pseudo file systems).
#include <sys/types.h>

#include <memory>
#include <string>

#include "kitbase/export.h"

namespace kitbase {

enum class EntryKind { Unknown, Folder, File, Link, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Unknown;
    // For a symbolic link: the kind of what it points to (Unknown when dangling).
    EntryKind target = EntryKind::Unknown;
    // Device of the entry (0 when its status could not be read).
    dev_t device = 0;
};

// An open folder. Its entries are classified relative to the open folder, so a rename of the
// path meanwhile cannot redirect the reading.
class KITBASE_API FolderReader {
public:
    // Opens the folder; good() tells whether it worked (the last error is set if not).
    // A final symbolic link is followed only when asked (the top of a walk).
    explicit FolderReader(const std::string& path, bool followLink = false);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    bool good() const;
    // Device of the open folder.
    dev_t device() const;
    // The next entry other than "." and ".."; false at the end.
    bool next(FolderEntry& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The kind of the file system that holds `path` as the mount table names it ("ext4",
// "proc", "sysfs", "devtmpfs", ...), found by the device of the path; empty when the
// path or the table cannot be read.
KITBASE_API std::string fileSystemKind(const std::string& path);
// The same for a device number.
KITBASE_API std::string fileSystemKindOfDevice(dev_t device);
// True for the kernel's pseudo file systems, which hold no files worth scanning
// (proc, sysfs, devtmpfs, cgroup, debugfs, ...).
KITBASE_API bool isPseudoFileSystem(const std::string& kind);

}  // namespace kitbase
