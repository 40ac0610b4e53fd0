/*
 * Runs one product update against one server. It downloads the index to a ".tmp" file beside the
 * current one and, once that reads with at least four lines, lets it replace the current index.
 * Only an index version higher than this binary's leads on: the package is fetched into the
 * temporary folder, or an earlier copy there is reused when its SHA-256 equals the index's. The
 * package must then pass a signature check and a second version check on the verified file. Its
 * name decides whether it is recorded in the registry as the pending setup or started at once, and
 * state_ and file_ keep the outcome.
 */
#include "scanwarden/product_update.h"

#include <cstdio>
#include <vector>

#include "kitbase/core/authenticode.h"
#include "kitbase/core/datetime.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/index_file.h"
#include "kitbase/core/oem_resource.h"
#include "kitbase/core/process.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/sha256.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/file_mode.h"
#include "kitbase/platform/service_database.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/download_file.h"
#include "scanwarden/options.h"

namespace {

// The two non-zero results of update; 0 means a package was handed to installation.
constexpr unsigned int kNothingNew = 4135, kFailed = 0xFFFFFFFFu;
constexpr unsigned int kProxyServerOption = 64;

// Every failure path ends here, so each logs the same generic warning with code -1 and returns
// kFailed; the specific cause appears only in the trace line logged before the call.
unsigned int failed() {
    __trace__.warning(
        L"Product Update: There was an error verifying or downloading the package (code %d).Try again later.",
        -1);
    return kFailed;
}

// The text of an index line behind its key.
std::wstring behindKey(const std::wstring& line, size_t keyLength) {
    // With a key length of 5, "abcd=xyz" gives "xyz"; a line of keyLength characters or fewer
    // gives an empty string.
    return line.size() > keyLength ? line.substr(keyLength) : std::wstring();
}

// The last element of a server path, after "/" or "\".
std::wstring packageName(const std::wstring& serverPath) {
    // "/pkg/v2/setup.exe" gives "setup.exe", a path with no separator is returned whole, and a
    // path ending in a separator gives an empty name, which update refuses.
    const size_t cut = serverPath.find_last_of(L"/\\");
    return cut == std::wstring::npos ? serverPath : serverPath.substr(cut + 1);
}

void removeFile(const std::wstring& path) {
    // The result of std::remove is ignored, so a missing file or a failed removal passes without
    // notice.
    std::remove(WS2S(path).c_str());
}

// Records the pending setup. As the fallback after a failed start (`fallback`), the
// outcome is reported at error level either way. False when either value could not be
// set.
bool recordPendingSetup(const std::wstring& value, const std::wstring& type, bool fallback) {
    // The two values are written in order: when the first fails the second is not attempted, and
    // when the second fails the first stays set.
    if (setSRegValue(L"AVPendingSetup", value) != 0) {
        __trace__.error(L"Product Update: Can not set AVPendingSetup file");
        return false;
    }
    if (fallback)
        __trace__.error(L"Product Update: Successfully set AVPendingSetup file to %ls", value);
    else
        __trace__.info(L"Successfully set AVPendingSetup file to %ls", value);
    if (setSRegValue(L"AVPendingSetupType", type) != 0) {
        __trace__.error(L"Product Update: Can not set AVPendingSetupType");
        return false;
    }
    if (fallback)
        __trace__.error(L"Product Update: Successfully set AVPendingSetupTypes");
    else
        __trace__.info(L"Product Update: Successfully set AVPendingSetupTypes");
    return true;
}

}  // namespace

// Only a successful read of the service's configuration counts; any other code, including that of
// an absent service, gives false.
bool checkWFService() {
    kitbase::ServiceConfig config;
    return kitbase::ServiceDatabase::read(kWebFilterServiceName, config) == ERROR_SUCCESS;
}

// The second parameter is unnamed and not used here.
unsigned int ProductUpdate::update(const std::wstring& server, bool) {
    // 1-2: the index's name, address and places.
    const std::wstring idxName = lower(
        checkWFService() ? getString(50001) + L".idx" : getproductName() + L"-" + getString(1013) + L".idx");
    // The lower-cased index name serves both in the URL and as the local file name in the index
    // folder, so the download lands beside the current index as "<name>.tmp".
    const std::wstring idxUrl = server + L"/update/idx/" + idxName;
    const std::wstring currentIdx = createPath(getIDXFolder(), idxName);
    const std::wstring downloadedIdx = currentIdx + L".tmp";

    // 3-4: the index.
    DownloadFile downloader;
    __trace__.info(L"Starting a product update from :%ls", idxUrl);
    // A leftover temporary index from an earlier run is removed before the download writes to the
    // same path.
    removeFile(downloadedIdx);
    downloader.setOpt(idxUrl, L"GET", L"", L"", L"");
    // This downloader, with its proxy, is reused later for the package download.
    downloader.setProxy(_Options::instance().getOptionString(kProxyServerOption));
    long httpCode = 0;
    // Only the transfer result code decides; httpCode is filled but not checked.
    if (downloader.download(idxUrl, downloadedIdx, httpCode) != CURLE_OK) {
        __trace__.debug(L"Product Update: Can not download the product file %ls", idxUrl);
        return failed();
    }

    // 5-6: the downloaded index replaces the current one once it reads.
    __trace__.debug(L"Product Update: Downloaded the product info file:%ls", downloadedIdx);
    std::vector<std::wstring> lines;
    // lines[0] to lines[3] are indexed below without further checks, so fewer than four lines is a
    // failure.
    if (readIDXFile(downloadedIdx, lines, 4) == kFailed || lines.size() < 4) {
        __trace__.error(L"Product Update: Cannnot compare file '%ls'", downloadedIdx);
        return failed();
    }
    std::vector<std::wstring> current;
    if (readIDXFile(currentIdx, current, 4) != kFailed && current.size() >= 4) {
        // The date comparison only logs: an index that is the same or older still replaces the
        // current one, and the version check below alone decides whether anything is fetched.
        if (compareDates(lines[0], current[0]) != 1)
            __trace__.debug(
                L"Product Update: Downloaded IDX file is the same as (or older) than the current file.");
    } else {
        __trace__.debug(L"Product Update: Cannnot read or compare existing file '%ls'. Ignoring it",
                        currentIdx);
    }
    // std::rename may fail when the target exists, so the current index is removed first; if the
    // rename still fails, only a debug line records it.
    removeFile(currentIdx);
    if (std::rename(WS2S(downloadedIdx).c_str(), WS2S(currentIdx).c_str()) != 0)
        __trace__.debug(L"Product Update: Cannot rename '%ls' to '%ls'", downloadedIdx, currentIdx);

    // 7-8: only a higher version is of interest.
    std::wstring currentVersion;
    // The return value is not checked, so a failed read leaves currentVersion empty for the
    // comparison.
    getFileVersionInfo(getThisBinaryPath(nullptr), currentVersion);
    // The fourth index line: an 8-character key, then the package version.
    const std::wstring indexVersion = behindKey(lines[3], 8);
    __trace__.debug(L"Product Update: Version in the IDX file:%ls    Version of the package: %ls",
                    indexVersion, currentVersion);
    // Only a result of 1 (index version higher) continues; equal or lower returns kNothingNew,
    // after the index has already been replaced.
    if (compareVersions(indexVersion, currentVersion) != 1) {
        __trace__.debug(L"Product Update: Download version is not higher than the current one. Aborting.");
        __trace__.info(L"Product Update: Nothing new to download");
        return kNothingNew;
    }

    // 9: the package's address and its place in the temporary folder. Only the last
    // element of the server path names the local file, so nothing is ever written
    // outside the temporary folder.
    const std::wstring serverPath = behindKey(lines[1], 5);
    const std::wstring expectedDigest = behindKey(lines[2], 5);
    __trace__.debug(L"Product Update: Downloading a new package");
    const std::wstring name = packageName(serverPath);
    // Joined with the temporary folder, "." or ".." would name that folder or its parent rather
    // than a file, so they are refused with the empty name.
    if (name.empty() || name == L"." || name == L"..") {
        __trace__.error(L"Product Update: The package path '%ls' in the index names no file", serverPath);
        return failed();
    }
    // The URL uses the full server path, while the local file uses only its last element.
    const std::wstring packageUrl = createPath(server, serverPath);
    const std::wstring package = createPath(getTmp(), name);

    // 10-11: a valid copy is reused, anything else is fetched again and must match the
    // index's digest.
    bool needed = true;
    if (fileExists(package)) {
        __trace__.info(L"Product Update: Update file exists. Verifying integrity information.");
        // Exact string equality between the computed digest and the index text; any difference in
        // case or spacing counts as a mismatch and forces a new download.
        if (SHA256File(package) == expectedDigest) {
            __trace__.debug(L"Product Update: File hash matches the info file.");
            __trace__.debug(
                L"Product Update: File '%ls' is already downloaded and is valid, no need to download it "
                L"again.",
                package);
            needed = false;
        } else {
            __trace__.debug(
                L"Product Update: File '%ls' is already downloaded but it is not valid, we need to "
                L"download it again. The file will be erased.",
                package);
            removeFile(package);
        }
    }
    if (needed) {
        if (downloader.download(packageUrl, package, httpCode) != CURLE_OK) {
            __trace__.error(L"Product Update: Can not download the product file %ls", packageUrl);
            return failed();
        }
        __trace__.debug(L"Product Update: Successfully downloaded '%ls' into '%ls'", packageUrl, package);
        // A download whose digest differs is erased before failing.
        if (SHA256File(package) != expectedDigest) {
            __trace__.error(
                L"Product Update: Downloaded file '%ls' does not match the integrity information. The "
                L"file will be erased.",
                package);
            removeFile(package);
            return failed();
        }
    }

    // 12-13: the signature; only a checked package becomes executable. What runs now is
    // the checked copy itself.
    __trace__.debug(L"Checking code signature of %ls", package);
    VerifiedFile verified;
    // VerifyCertificate fills `verified`, whose path is then used for the second version read and
    // for execution, so the program that runs is the file the check examined.
    if (!VerifyCertificate(package, verified)) {
        __trace__.error(
            L"Can not validate the product update file '%ls'. The file is corrupt and will be "
            L"deleted.Update will be aborted, try again later.",
            package);
        removeFile(package);
        return failed();
    }
    if (!kitbase::makeExecutable(WS2S(package))) {
        // GetLastError is read at once, before the trace call can change it.
        const DWORD code = GetLastError();
        __trace__.error(L"Product Update: Cannot make '%ls' executable: %ls", package, tgetErrorString(code));
        return failed();
    }
    __trace__.debug(
        L"Product Update: Downloaded file is validated and can be used for updating the product:%ls",
        package);
    // file_ is set here, before the version check, so a later failure still leaves file_ naming
    // the package, even after it is removed.
    file_ = package;

    // 14: the package's own version.
    std::wstring packageVersion;
    // The package's own version is checked again because the index's version line alone led here;
    // a non-zero result counts as unreadable.
    if (getFileVersionInfo(S2WS(verified.path()), packageVersion) != 0) {
        __trace__.error(L"Downloaded file has a corrupted file version. Ignoring it.");
        return failed();
    }
    if (compareVersions(packageVersion, currentVersion) != 1) {
        __trace__.debug(L"Product Update: Download version is not higher than the current one. Aborting.");
        removeFile(package);
        return failed();
    }

    // 15-18: install now or at the next start.
    const bool driver = name.find(L"product") != std::wstring::npos;
    const bool product = !driver && name.find(L"update") != std::wstring::npos;
    if (!driver && !product) {
        __trace__.error(L"Product Update: '%ls' is neither a driver nor a product package", package);
        return failed();
    }
    // The parameters start with a blank so they append directly to the quoted path when recorded
    // as one command line; each kind logs to its own file in the log folder.
    const std::wstring parameters =
        L" /VERYSILENT /NORESTART /LOG=\"" +
        createPath(getLogFolder(), driver ? L"driver-update.log" : L"product-update.log") + L"\"";
    std::wstring quoted = package;
    // The quoted path is used only for the recorded command line; execute receives the verified
    // path and the parameters separately.
    quotePathIfBlank(quoted);
    if (driver) {
        __trace__.info(
            L"Product Update: This is a driver update package and requires a special installation");
        // The state is set before recording, so a failed recording leaves kDriverPending while
        // update returns kFailed.
        state_ = kDriverPending;
        if (!recordPendingSetup(quoted + parameters, L"product", false))
            return failed();
    } else {
        __trace__.info(
            L"Product Update: This is a product update package. The product will be restarted NOW.");
        state_ = kInstallerPending;
        // The state moves to kInstallerStarted only when execute succeeds; then both pending-setup
        // values are deleted, so no earlier pending setup stays recorded.
        if (execute(S2WS(verified.path()), parameters, false, false)) {
            __trace__.info(L"Successfully executed the update program '%ls", package);
            state_ = kInstallerStarted;
            delRegValue(L"AVPendingSetup");
            delRegValue(L"AVPendingSetupType");
        } else {
            __trace__.error(
                L"Product Update: Could not execute the update program. Setting up the registry key: '%ls'. "
                L"Code: %x",
                package, GetLastError());
            // The fallback records the same command with type "update"; the state stays
            // kInstallerPending.
            if (!recordPendingSetup(quoted + parameters, L"update", true))
                return failed();
        }
    }

    // 19
    __trace__.info(
        L"Product Update: New package was downloaded and is being installed (code %d). The current files "
        L"is: %ls",
        1, file_);
    // Both the recorded driver package and the started or recorded product package return 0.
    return 0;
}
