#pragma once
// The quarantine manager ("Quarantine"): moves detected files into the quarantine
// folder, deletes, restores and rescans entries, answers the command channel's
// quarantine queries, and every few minutes removes entries older than 30 days and
// finishes entries whose move waited for the next start. It owns the quarantine
// eraser, which deletes the source files once their copy is safe.
//
// Entries are named by the bare name of their ".dat" index file; operations on an
// entry accept only such a name inside the quarantine folder whose index names the
// copy beside it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kitbase/core/locks.h"
#include "kitbase/core/thread.h"
#include "kitbase/services/engine_infos.h"
#include "scanwarden/quarantine_eraser.h"
#include "scanwarden/scan_record.h"

class QuaFile;
class _Options;
class _Whitelist;

// Age after which an entry is removed, in seconds (30 days).
constexpr int64_t QUARANTINE_MAX_AGE = 2592000;
// Names in the list answer, entries in the quick answer.
constexpr size_t QUARANTINE_LIST_LIMIT = 101;
constexpr size_t QUARANTINE_QUICK_LIMIT = 100;

// What the quarantine manager needs from the rest of the service; the defaults reach
// the service's own components, tests replace them.
struct QuarantineHooks {
    // Seconds since 1970 now.
    std::function<int64_t()> now;
    // The synchronous detect-only scan of one file (the scan manager's scanPathSync):
    // 0 scanned with `detection` set (empty when clean), else the reason it was not.
    std::function<unsigned int(const std::wstring& path, std::wstring& detection)> scanPathSync;
};

class _Quarantine : public Thread {
public:
    _Quarantine();
    // With other hooks and components (tests); null components are the process-wide ones.
    explicit _Quarantine(QuarantineHooks hooks, _Options* options = nullptr, _Whitelist* whitelist = nullptr);
    ~_Quarantine() override;

    // The process-wide manager, created on first use.
    static _Quarantine& instance();
    static QuarantineHooks serviceHooks();

    int main() override;
    virtual std::wstring className() const { return L"Quarantine"; }

    void setQuarantineFolder(const std::wstring& folder);
    // The folder set, else the product's quarantine folder.
    std::wstring getQuarantineFolder() const;

    // Copies a detected file into quarantine (scrambled) with its index file; with
    // `eraseSource` the source is queued for deletion once both are written. 0 in
    // quarantine (or its move waits for the next start), 1 the source is missing,
    // unreadable or refused, else the Windows error of the failed fallback move.
    unsigned int moveToQuarantine(const std::wstring& source, ScanRecord* record, const EngineInfos& infos,
                                  bool eraseSource);
    // Removes an entry (path of its ".dat" file): 0 removed, else the store's code.
    unsigned int deleteEntry(const std::wstring& datPath);
    // Puts an entry's file back and excludes it from scanning: 0 restored, 1 not
    // restored, 3 restored but the index could not be deleted.
    unsigned int restoreEntry(const std::wstring& datPath);
    // Scans an entry's content again: 0 no longer detected, 1 still detected, -1 the
    // entry cannot be read or copied out, else the reason the scan did not run.
    int rescanEntry(const std::wstring& datPath);
    // Lists the ".dat" files of the quarantine folder: their number.
    int refreshEntryList();
    // The number found by the last refresh.
    int getEntryCount() const;
    // The paths found by the last refresh.
    std::vector<std::wstring> getEntryList() const;

    // One entry's record as text or JSON and its creation time: the read result
    // (0 read); text empty and created 0 on failure.
    int readEntryInfo(const std::wstring& name, std::wstring& text, int64_t& created, bool json);
    // Answers of the command channel (Base64 of the UTF-8 text, or an error word).
    int answerEntryInfo(const std::wstring& request, std::string& answer, bool json);
    int answerEntryList(std::string& answer, bool json);
    int answerQuickInfo(const std::wstring& request, std::string& answer, bool json);

    // Queues a file for deletion by the eraser (the on-demand delete action).
    void queueForErasure(const std::wstring& path);
    QuarantineEraser& eraser() { return *eraser_; }
    // Serialises delete, restore, rescan and the age removal.
    CriticalSection& quarantineLock() { return quarantineLock_; }

    // One pass of the thread: finishes entries marked for the next start and removes
    // entries older than 30 days.
    void pass();
    // True when `datPath` is a bare ".dat" name inside the quarantine folder.
    bool isEntryPath(const std::wstring& datPath) const;

    // Tests shorten the waits: the first pass, the period between passes, the
    // eraser's period and the sleep steps of both threads.
    void setTimings(std::chrono::milliseconds firstPass, std::chrono::milliseconds period,
                    std::chrono::milliseconds eraserPeriod, std::chrono::milliseconds step);
    void setHooks(QuarantineHooks hooks);

private:
    unsigned int readEntry(const std::wstring& datPath, QuaFile& record) const;
    void runPass(bool fromThread);
    void finishRebootEntry(const std::wstring& datPath, QuaFile& record);
    bool sleepFor(std::chrono::milliseconds total);

    std::vector<std::wstring> entries_;
    std::unique_ptr<QuarantineEraser> eraser_;
    std::wstring folder_;
    CriticalSection quarantineLock_;
    mutable CriticalSection listLock_;
    int entryCount_ = 0;

    mutable CriticalSection settingsLock_;
    QuarantineHooks hooks_;
    _Options* options_;
    _Whitelist* whitelist_;
    std::chrono::milliseconds firstPass_{60000};
    std::chrono::milliseconds period_{300000};
};
