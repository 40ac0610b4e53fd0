/*
 * Keeps quarantined files in one folder as pairs: a copy named by the file's MD5 and an index
 * "<copy>.dat" (a QuaFile) naming the original path, the copy and the scan details.
 * moveToQuarantine writes the index before the copy. restoreEntry and rescanEntry accept only
 * index paths directly in the folder whose record names the copy beside them; deleteEntry checks
 * only the path. A thread waits firstPass and then runs a pass every period, finishing entries
 * flagged for the next start and deleting entries older than QUARANTINE_MAX_AGE, while an eraser
 * thread removes queued sources. settingsLock_ guards folder, hooks and timings, listLock_ the
 * cached listing, and quarantineLock_ serialises restore, rescan, deletion and finishing entries.
 */
#include "scanwarden/quarantine.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "kitbase/core/base64.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/format.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/quarantine_file.h"
#include "kitbase/services/quarantine_ops.h"
#include "scanwarden/directory_scanner_manager.h"
#include "scanwarden/options.h"
#include "scanwarden/whitelist.h"

namespace {

// Sent as is, without Base64, when nothing is listed or an entry cannot be read.
const char* const kNoFilesFound = "ERR:NO_FILES_FOUND";
const wchar_t* const kEntryPattern = L"*.dat";
const std::wstring kEntrySuffix = L".dat";
// Returned by rescanEntry when no scan hook is set.
constexpr unsigned int kNoEngineInstance = 4121;

// A folder without trailing separators ("/" stays).
std::wstring withoutTrailingSeparators(std::wstring folder) {
    // "/q//" becomes "/q" and "/" stays; only "/" is stripped, not "\".
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    return folder;
}

bool endsWith(const std::wstring& text, const std::wstring& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A bare entry name: "<stem>.dat" with a stem, no separator, not "." or "..".
bool isEntryName(const std::wstring& name) {
    // "ab12.dat" passes; ".dat" has no stem and "x/ab12.dat" has a separator, so both fail.
    return name.size() > kEntrySuffix.size() && endsWith(name, kEntrySuffix) &&
           name.find_first_of(L"/\\") == std::wstring::npos && name != L"." && name != L"..";
}

// Text of a JSON string (without the quotes).
std::wstring jsonText(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c < 0x20) {
            out += kitbase::wformat(L"\\u%04x", static_cast<int>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string answerText(const std::wstring& text) {
    // Each answer is Base64 of the text's narrow conversion.
    return Base64::encode(WS2S(text));
}

// Seconds since the epoch: the default clock for ageing entries.
int64_t systemNow() {
    return static_cast<int64_t>(time(nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Construction

QuarantineHooks _Quarantine::serviceHooks() {
    // The service's hooks: the system clock, and scans through the directory scanner manager's
    // instance.
    QuarantineHooks hooks;
    hooks.now = systemNow;
    hooks.scanPathSync = [](const std::wstring& path, std::wstring& detection) {
        return _DirectoryScannerManager::instance().scanPathSync(path, detection);
    };
    return hooks;
}

// With null options and whitelist, the constructor below falls back to the singletons.
_Quarantine::_Quarantine() : _Quarantine(serviceHooks()) {}

_Quarantine::_Quarantine(QuarantineHooks hooks, _Options* options, _Whitelist* whitelist)
    : Thread(nullptr, L"Quarantine"),
      eraser_(std::make_unique<QuarantineEraser>()),
      hooks_(std::move(hooks)),
      options_(options != nullptr ? options : &_Options::instance()),
      whitelist_(whitelist != nullptr ? whitelist : &_Whitelist::instance()) {
    // runPass calls the clock without checking it, so a missing one is replaced by the system
    // clock.
    if (!hooks_.now)
        hooks_.now = systemNow;
}

_Quarantine::~_Quarantine() {
    // The body uses this object's members: it ends (and stops the eraser) before they go.
    stop();
    join(-1);
    // main also stops and joins the eraser when it ends; here the eraser is stopped as well for
    // the case where main never ran.
    eraser_->stop();
    eraser_->join(-1);
}

_Quarantine& _Quarantine::instance() {
    // Built on first use with the service's hooks.
    static _Quarantine quarantine;
    return quarantine;
}

void _Quarantine::setQuarantineFolder(const std::wstring& folder) {
    AutoCriticalSection guard(settingsLock_);
    // Stored without trailing "/", so the equality tests in isEntryPath and moveToQuarantine match
    // however the folder was given.
    folder_ = withoutTrailingSeparators(folder);
}

// The lock covers only the member; the fallback is called outside it.
std::wstring _Quarantine::getQuarantineFolder() const {
    {
        AutoCriticalSection guard(settingsLock_);
        if (!folder_.empty())
            return folder_;
    }
    // Until the scanner sets it up, the product's quarantine folder.
    return withoutTrailingSeparators(::getQuarantineFolder());
}

void _Quarantine::setHooks(QuarantineHooks hooks) {
    AutoCriticalSection guard(settingsLock_);
    // The whole set is replaced; a missing clock is restored as in the constructor.
    hooks_ = std::move(hooks);
    if (!hooks_.now)
        hooks_.now = systemNow;
}

void _Quarantine::setTimings(std::chrono::milliseconds firstPass, std::chrono::milliseconds period,
                             std::chrono::milliseconds eraserPeriod, std::chrono::milliseconds step) {
    // main copies firstPass_ and period_ once when it starts, so later changes to these two take
    // no effect on a running thread; the eraser period and step times apply directly.
    AutoCriticalSection guard(settingsLock_);
    firstPass_ = firstPass;
    period_ = period;
    eraser_->setPeriod(eraserPeriod);
    setStepTime(step);
    eraser_->setStepTime(step);
}

// ---------------------------------------------------------------------------------
// Entries

bool _Quarantine::isEntryPath(const std::wstring& datPath) const {
    // With folder "/q", "/q/ab.dat" gives parent "/q" and name "ab.dat" and passes;
    // "/q/sub/ab.dat" gives parent "/q/sub" and fails; for "/ab.dat" the parent is kept as "/".
    // Only "/" counts as a separator here.
    const size_t slash = datPath.rfind(L'/');
    if (slash == std::wstring::npos)
        return false;
    const std::wstring folder = getQuarantineFolder();
    const std::wstring parent = withoutTrailingSeparators(datPath.substr(0, slash == 0 ? 1 : slash));
    // While the folder is empty, no path is an entry.
    return !folder.empty() && parent == folder && isEntryName(datPath.substr(slash + 1));
}

unsigned int _Quarantine::readEntry(const std::wstring& datPath, QuaFile& record) const {
    if (!isEntryPath(datPath)) {
        __trace__.error(L"Not a quarantine entry: '%ls'", datPath);
        return 1;
    }
    // A non-zero code from reading the record is passed through.
    const unsigned int r = readQuaFile(datPath, record);
    if (r != 0)
        return r;
    // The index must name the copy beside it, nothing else.
    const std::wstring name = datPath.substr(datPath.rfind(L'/') + 1);
    // For "/q/ab.dat" the record must name "/q/ab" joined by createPath, so restore and rescan
    // only ever touch the copy beside the index.
    const std::wstring copy =
        createPath(getQuarantineFolder(), name.substr(0, name.size() - kEntrySuffix.size()));
    if (record.dstfile != copy) {
        __trace__.error(L"The quarantine entry '%ls' names the copy '%ls' instead of '%ls'", datPath,
                        record.dstfile, copy);
        return 1;
    }
    return 0;
}

unsigned int _Quarantine::moveToQuarantine(const std::wstring& source, ScanRecord* record,
                                           const EngineInfos& infos, bool eraseSource) {
    __trace__.debug(L"File %s is being added in the Quarantine ", source);
    // Each refusal returns 1; only a failed SmartMoveFile passes its own code back.
    if (!fileExists(source)) {
        __trace__.warning(L"Move to Quarantine: File '%ls' doesn't exist or cannot be accessed", source);
        return 1;
    }
    const std::wstring folder = getQuarantineFolder();
    const std::wstring sourceFolder = withoutTrailingSeparators(getPath(source));
    // A file already in the quarantine folder is refused so it is not quarantined onto itself; the
    // test after the hash catches a source whose path equals the joined destination.
    if (folder.empty() || sourceFolder == folder) {
        __trace__.error(L"Move to Quarantine: File '%ls' lies in the quarantine folder and is not moved",
                        source);
        return 1;
    }
    // The MD5 names the copy, so identical files share one copy and one index path.
    const std::wstring hash = MD5File(source);
    if (hash.empty()) {
        __trace__.error(L"Cannot access the file %ls", source);
        return 1;
    }
    const std::wstring destination = createPath(folder, hash);
    if (destination == source) {
        __trace__.error(L"Move to Quarantine: File '%ls' lies in the quarantine folder and is not moved",
                        source);
        return 1;
    }

    // Constructing the entry writes its index; writeResult holds the outcome.
    QuaFile entry(folder, source, destination, hash, record != nullptr ? record->malwareName : std::wstring(),
                  record != nullptr ? record->message : std::wstring(), infos, false);
    if (entry.writeResult != 0) {
        // Without an index the copy would be an orphan: the file stays where it is.
        __trace__.error(L"Move to Quarantine: cannot write the index of '%ls' into quarantine", source);
        return 1;
    }

    const bool copied = SecureCopyFile(source, destination);
    // errno is saved at once, before the trace calls can change it.
    const int copyError = errno;
    if (copied) {
        __trace__.debug(L"Move to Quarantine: File '%ls' was copied into quarantine as file '%ls'", source,
                        destination);
        if (eraseSource) {
            if (record != nullptr && record->trace != nullptr)
                record->trace->debug(L"File %s is being added in the erase list ", source);
            // The source is queued for erasure only after a successful copy, so it is never erased
            // without a copy in quarantine.
            eraser_->add(source);
        }
        return 0;
    }

    __trace__.error(L"Move to Quarantine: cannot move file: '%ls' into quarantine to '%ls'. Reason: '%ls'",
                    source, destination, tgetErrorString(winErrorFromErrno(copyError)));
    // On a failed move, the index written above is removed and the move's code is returned.
    const uint32_t moved = SmartMoveFile(source, destination);
    if (moved != 0) {
        SmartDeleteFile(destination + kEntrySuffix);
        return moved;
    }
    // The plain file arrives at the next start; the pass then scrambles it.
    entry.onreboot = true;
    if (entry.write() != 0)
        __trace__.error(L"Move to Quarantine: cannot mark the entry of '%ls' for the next start", source);
    return 0;
}

unsigned int _Quarantine::deleteEntry(const std::wstring& datPath) {
    AutoCriticalSection guard(quarantineLock_);
    if (!isEntryPath(datPath)) {
        __trace__.error(L"Not a quarantine entry: '%ls'", datPath);
        return 1;
    }
    // Only the path's shape is checked here, not the copy the record names.
    return deleteQuaFile(datPath);
}

unsigned int _Quarantine::restoreEntry(const std::wstring& datPath) {
    AutoCriticalSection guard(quarantineLock_);
    QuaFile record;
    if (readEntry(datPath, record) != 0) {
        __trace__.error(L"Cannot read the quarantined file %ls", datPath);
        return 1;
    }
    __trace__.debug(L"File information: %ls", record.toString(false));
    __trace__.debug(L"Restoring file %ls to %ls", record.dstfile, record.srcfile);
    if (!SecureCopyFile(record.dstfile, record.srcfile)) {
        __trace__.error(L"Restore from Quarantine: File not restored to: %ls.", record.srcfile);
        return 1;
    }
    __trace__.debug(L"File successfully restored to: %ls", record.srcfile);

    const std::wstring& path = record.srcfile;
    // A path with ";", CR or LF goes only to the in-memory whitelist.
    if (path.find_first_of(L";\r\n") != std::wstring::npos) {
        // Such a path would break the list (or the file's line): excluded for this run only.
        __trace__.warning(
            L"The restored file '%ls' cannot be kept in the configuration and is excluded until the "
            L"service stops",
            path);
        std::lock_guard<std::mutex> lock(whitelist_->mutex());
        whitelist_->add(path);
    } else {
        // The path is appended to the option, added to the whitelist under its mutex and written
        // to the configuration file; the append's code is only logged.
        const int appended = options_->appendOptionGeneric(L"exceptedfiles", path);
        if (!path.empty()) {
            std::lock_guard<std::mutex> lock(whitelist_->mutex());
            whitelist_->add(path);
        }
        __trace__.debug(L"Appended the restored file in exceptedfiles. Code %d", appended);
        if (options_->appendCfgOnlyOption(L"exceptedfiles", path) != 0)
            __trace__.error(L"Cannot write the config file");
        else
            __trace__.debug(L"The new config file was written");
    }

    // The copy's deletion result is ignored; only a failure to delete the index gives 3, although
    // the file was restored.
    SmartDeleteFile(record.dstfile);
    if (SmartDeleteFile(datPath) != 0)
        return 3;
    __trace__.info(L"File %ls successfully restored and added in the excepted list of processes", path);
    return 0;
}

// Returns -1 when the entry cannot be read or copied, the hook's non-zero code (or 4121 when there
// is none), 0 when nothing is detected and 1 when it still is.
int _Quarantine::rescanEntry(const std::wstring& datPath) {
    AutoCriticalSection guard(quarantineLock_);
    QuaFile record;
    if (readEntry(datPath, record) != 0) {
        __trace__.error(L"Cannot read the quarantined file %ls", datPath);
        return -1;
    }
    __trace__.debug(L"File information: %ls", record.toString(false));
    std::wstring temporary;
    GenerateTmpFileName(temporary);
    int result;
    if (!SecureCopyFile(record.dstfile, temporary)) {
        result = -1;
    } else {
        std::function<unsigned int(const std::wstring&, std::wstring&)> scan;
        {
            AutoCriticalSection settings(settingsLock_);
            // The hook is copied under settingsLock_ and called outside it, so a long scan does
            // not hold the settings and setHooks cannot replace it mid-call.
            scan = hooks_.scanPathSync;
        }
        std::wstring detection;
        const unsigned int r = scan ? scan(temporary, detection) : kNoEngineInstance;
        if (r != 0) {
            __trace__.error(L"Cannot scan original file %ls", temporary);
            result = static_cast<int>(r);
        } else if (detection.empty()) {
            __trace__.info(L"File %ls to be restored is no longer detected as malicious", record.srcfile);
            result = 0;
        } else {
            __trace__.info(L"File %ls to be restored is still detected as malicious: %ls", record.srcfile,
                           detection);
            result = 1;
        }
    }
    // The unscrambled copy never stays behind.
    if (!temporary.empty() && fileExists(temporary))
        SmartDeleteFile(temporary);
    return result;
}

int _Quarantine::refreshEntryList() {
    AutoCriticalSection guard(listLock_);
    // The list and its count are replaced together under listLock_ and the new count is returned.
    entries_.clear();
    listFiles(getQuarantineFolder(), kEntryPattern, entries_, true);
    entryCount_ = static_cast<int>(entries_.size());
    return entryCount_;
}

int _Quarantine::getEntryCount() const {
    AutoCriticalSection guard(listLock_);
    return entryCount_;
}

std::vector<std::wstring> _Quarantine::getEntryList() const {
    AutoCriticalSection guard(listLock_);
    // A copy, so callers iterate without holding listLock_.
    return entries_;
}

void _Quarantine::queueForErasure(const std::wstring& path) {
    AutoCriticalSection guard(quarantineLock_);
    // The order is quarantineLock_, then the eraser's lock, which addLocked expects its caller to
    // hold.
    AutoCriticalSection queue(eraser_->lock());
    eraser_->addLocked(path);
}

// ---------------------------------------------------------------------------------
// The thread

bool _Quarantine::sleepFor(std::chrono::milliseconds total) {
    // Sleeps in 50 ms slices so a stop is noticed within one slice; a total of 120 ms sleeps 50,
    // 50 and 20. False when the thread was stopped.
    const auto tick = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < total; waited += tick) {
        if (!isRunning())
            return false;
        std::this_thread::sleep_for(std::min(tick, total - waited));
    }
    return isRunning();
}

int _Quarantine::main() {
    __trace__.debug(L"Starting the Logcleaner thread");
    eraser_->run();
    std::chrono::milliseconds firstPass, period;
    {
        AutoCriticalSection guard(settingsLock_);
        firstPass = firstPass_;
        period = period_;
    }
    // The result is not needed: the loop condition checks isRunning again.
    sleepFor(firstPass);
    while (isRunning()) {
        runPass(true);
        sleepFor(period);
    }
    eraser_->stop();
    eraser_->join(-1);
    return 0;
}

void _Quarantine::pass() {
    runPass(false);
}

void _Quarantine::runPass(bool fromThread) {
    try {
        // The pass works on the snapshot taken here and ends at once on an empty folder.
        if (refreshEntryList() == 0)
            return;
        std::function<int64_t()> now;
        {
            AutoCriticalSection guard(settingsLock_);
            now = hooks_.now;
        }
        for (const auto& datPath : getEntryList()) {
            // Only the thread's own pass stops early; pass() called from outside runs to the end.
            if (fromThread && !isRunning())
                break;
            QuaFile record;
            // Unreadable entries, and entries whose record names another copy, are skipped and
            // stay.
            if (readEntry(datPath, record) != 0)
                continue;
            if (record.onreboot) {
                finishRebootEntry(datPath, record);
                continue;
            }
            // The creation time is preferred and the modification time used when it is missing;
            // with now 1000 and created 400 the age is 600, and the entry goes once that reaches
            // QUARANTINE_MAX_AGE.
            const int64_t reference = record.created > 0 ? record.created : record.mtime;
            // An entry without any time cannot be aged; the others still are.
            if (reference <= 0)
                continue;
            if (now() - reference >= QUARANTINE_MAX_AGE) {
                // The lock is taken per deletion, not for the whole pass.
                AutoCriticalSection guard(quarantineLock_);
                deleteQuaFile(datPath);
            }
        }
    } catch (...) {
        // Any exception ends this pass with a debug line; the next pass starts again from a fresh
        // listing.
        __trace__.debug(L"Unexpected error in Quarantine Management");
    }
}

void _Quarantine::finishRebootEntry(const std::wstring& datPath, QuaFile& record) {
    __trace__.debug(L"Found a file with onReboot flag set. Checking if the target file %ls exists already.",
                    record.dstfile);
    // runPass calls this without quarantineLock_, so it takes the lock itself.
    AutoCriticalSection guard(quarantineLock_);
    const std::wstring scrambled = record.dstfile + L".tmp";
    if (!SecureCopyFile(record.dstfile, scrambled)) {
        __trace__.error(L"Quarantine: Cannot obfuscate %ls", record.dstfile);
        return;
    }
    // The scrambled copy replaces the plain one at once where it can (nothing holds
    // files of the quarantine folder open), else at the next start.
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(WS2S(scrambled)),
                            std::filesystem::path(WS2S(record.dstfile)), error);
    // SmartMoveFile is tried only when the rename failed; when both fail the ".tmp" copy is
    // removed and the flag stays set, so a later pass tries again.
    if (error && SmartMoveFile(scrambled, record.dstfile) != 0) {
        __trace__.error(L"Quarantine: Cannot obfuscate %ls", record.dstfile);
        SmartDeleteFile(scrambled);
        return;
    }
    // The flag is cleared and the index rewritten only after the replacement succeeded.
    record.onreboot = false;
    if (record.write() != 0)
        __trace__.error(L"Quarantine: cannot update the entry %ls", datPath);
}

// ---------------------------------------------------------------------------------
// Answers

int _Quarantine::readEntryInfo(const std::wstring& name, std::wstring& text, int64_t& created, bool json) {
    // Outputs are reset first, so callers see empty text and a zero time on any failure.
    text.clear();
    created = 0;
    // Only a bare entry name is accepted, and it is joined to the quarantine folder, so only
    // records directly in that folder are read.
    if (!isEntryName(name)) {
        __trace__.error(L"Not a quarantine entry: '%ls'", name);
        return 1;
    }
    QuaFile record;
    const unsigned int r = readEntry(createPath(getQuarantineFolder(), name), record);
    if (r != 0)
        return static_cast<int>(r);
    text = json ? record.toStringJSON() : record.toString(false);
    created = record.created;
    return 0;
}

int _Quarantine::answerEntryInfo(const std::wstring& request, std::string& answer, bool json) {
    // "info ab12.dat" gives command "info" and argument "ab12.dat"; a request without a blank or
    // with nothing after it returns 1 and leaves the answer unchanged.
    const size_t blank = request.find(L' ');
    const std::wstring command = request.substr(0, blank);
    const std::wstring argument = blank == std::wstring::npos ? std::wstring() : request.substr(blank + 1);
    if (blank == std::wstring::npos || argument.empty()) {
        __trace__.error(L"Invalid parameter to command");
        return 1;
    }
    __trace__.debug(L"Command %ls: quafile: %ls", command, argument);
    std::wstring text;
    int64_t created = 0;
    const int r = readEntryInfo(argument, text, created, json);
    if (r != 0) {
        // On failure the answer is the plain kNoFilesFound marker and the read's code is returned.
        answer = kNoFilesFound;
        __trace__.debug(L"No files found or no files could be read. Code: %d", r);
        return r;
    }
    answer = answerText(text);
    return 0;
}

int _Quarantine::answerEntryList(std::string& answer, bool json) {
    std::vector<std::wstring> names;
    if (listFiles(getQuarantineFolder(), kEntryPattern, names, false) == 0) {
        answer = kNoFilesFound;
        return 1;
    }
    __trace__.debug(L"Found %d files in the quarantine", static_cast<int>(names.size()));
    std::wstring text = json ? L"{\"list\":[" : L"";
    size_t written = 0;
    for (const auto& name : names) {
        // At most QUARANTINE_LIST_LIMIT names, returned as the count: JSON
        // {"list":["a.dat","b.dat"]}, plain "a.dat,b.dat".
        if (written == QUARANTINE_LIST_LIMIT)
            break;
        if (written > 0)
            text += L",";
        text += json ? L"\"" + jsonText(name) + L"\"" : name;
        ++written;
    }
    if (json)
        text += L"]}";
    __trace__.debug(L"Returning %d files from %d in the quarantine", static_cast<int>(written),
                    static_cast<int>(names.size()));
    answer = answerText(text);
    return static_cast<int>(written);
}

int _Quarantine::answerQuickInfo(const std::wstring&, std::string& answer, bool json) {
    // Set first, so an empty listing answers with the marker.
    answer = kNoFilesFound;
    std::vector<std::wstring> names;
    if (listFiles(getQuarantineFolder(), kEntryPattern, names, false) == 0)
        return 1;
    __trace__.debug(L"Found %d files in the quarantine", static_cast<int>(names.size()));
    // Entries made in the same second are all kept, in listing order.
    std::multimap<int64_t, std::wstring> byTime;
    int errors = 0;
    for (const auto& name : names) {
        // Only readable entries with a creation time count toward the limit; the others are
        // tallied in errors.
        if (byTime.size() == QUARANTINE_QUICK_LIMIT)
            break;
        std::wstring text;
        int64_t created = 0;
        if (readEntryInfo(name, text, created, json) != 0 || created == 0) {
            __trace__.error(L"Invalid quarantine file encountered: %ls", name);
            ++errors;
            continue;
        }
        byTime.emplace(created, text);
    }
    std::wstring text = json ? L"{" : L"";
    int position = 0;
    // The multimap yields entries by ascending creation time, and JSON keys are 1-based positions:
    // {"1":<entry>,"2":<entry>}; the plain form joins the texts with commas.
    for (const auto& [created, entry] : byTime) {
        if (position > 0)
            text += L",";
        ++position;
        text += json ? kitbase::wformat(L"\"%d\":", position) + entry : entry;
    }
    if (json)
        text += L"}";
    __trace__.debug(L"Returning %d files / %d errors from a total of %d in the quarantine", position, errors,
                    static_cast<int>(names.size()));
    answer = answerText(text);
    // Returns 0 even when every entry was invalid; the answer is then Base64 of "{}" or of an
    // empty text.
    return 0;
}
