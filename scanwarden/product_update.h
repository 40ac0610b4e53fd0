#pragma once
// The product update: for one update server, fetches the product's index file, and when
// it names a higher version than the running program, fetches the package into the
// temporary folder (or reuses a copy whose digest matches the index), checks its code
// signature and version and then either starts the installer at once (a product
// package) or records it as the pending setup for the next service start (a driver
// package).
//
// Server layout: the index at <server>/update/idx/<index name>, the package at the
// server path the index names. Index lines: 1 the date (YYYYMMDD), 2 a 5-character key
// and the package's server path, 3 a 5-character key and the package's SHA-256, 4 an
// 8-character key and the package version; line 5 the SHA-256 of lines 1 to 4.
#include <string>

#include "scanwarden/av_update.h"

// The installed web-filter service's name in the service manager.
constexpr const wchar_t* kWebFilterServiceName = L"webfilter";

// True when the product's web-filter service is installed.
bool checkWFService();

class ProductUpdate : public AVUpdate {
public:
    // Outcome states (getState): built as 1; a run then leaves 2 (a driver package was
    // recorded as pending), -1 (the product installer was started) or 3 (the installer
    // could not be started and was recorded as pending instead).
    static constexpr int32_t kProductUpdater = 1, kDriverPending = 2, kInstallerStarted = -1,
                             kInstallerPending = 3;

    ProductUpdate() : AVUpdate(kProductUpdater) {}

    // One run against one server: 0 a newer package was downloaded and handed to
    // installation, 4135 nothing new, 0xFFFFFFFF a failure (download, index, digest,
    // signature, version, package name or kind, recording the pending setup). `reload`
    // concerns the engine update only.
    unsigned int update(const std::wstring& server, bool reload) override;
};
