#pragma once
// The download-zone record of a file: the text that marks where the file came from
// (the "Zone.Identifier" stream on Windows). Here it is the extended attribute
// "user.Zone.Identifier" of the file, or, where the file system keeps no such
// attribute, a sidecar file named after the file with ":Zone.Identifier" appended.
#include <optional>
#include <string>

#include "kitbase/export.h"

namespace kitbase {

// The record's text (UTF-8, at most 8 KiB), the attribute first; nothing when the file
// has neither an attribute nor a sidecar that can be read.
KITBASE_API std::optional<std::string> readZoneIdentifier(const std::string& path);

}  // namespace kitbase
