// The quarantine manager: moves in and their failures, restore, rescan and delete of
// entries, the refusal of anything but an entry of the quarantine folder, the pass
// that ages entries out and finishes entries moved at the next start, the eraser, and
// the command channel's answers.
#include "scanwarden/quarantine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "kitbase/core/base64.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/pending_renames.h"
#include "kitbase/services/quarantine_file.h"
#include "kitbase/services/quarantine_ops.h"
#include "scanwarden/options.h"
#include "scanwarden/whitelist.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Bytes that differ at every offset, so a scrambling slip shows.
std::string pattern(size_t size, int seed = 0) {
    // Each byte is (7*i + seed + i/256) & 0xFF, so with seed 0 byte 1 is 7 and byte 256 is (1792 +
    // 1) & 0xFF = 1; the i/256 term keeps the 256-byte blocks from repeating, and a different seed
    // shifts every byte.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + seed + i / 256) & 0xFF);
    return s;
}

// The command answers are Base64 text; this returns the raw bytes so tests can compare them with
// the index's own strings.
std::string decoded(const std::string& answer) {
    return Base64::decode(answer);
}

class QuarantineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setSmartDeleteRetryDelay(1);
        folder_ = testsupport::makeTempDir("quarantine");
        sources_ = testsupport::makeTempDir("sources");
        // Only the path is set here; the file does not exist until a test writes it, and one test
        // checks that no restore created it.
        config_ = testsupport::makeTempDir("config") + "/scanwarden.conf";
        options_.setConfigFile(S2WS(config_));
        quarantine_.setQuarantineFolder(S2WS(folder_));
        QuarantineHooks hooks;
        // The clock hook reads now_, so a test ages entries by changing now_ instead of waiting.
        hooks.now = [this] { return now_.load(); };
        // The scan hook stores the path and the bytes it saw at the moment of the scan, so a test
        // can later check that the scanned file was plain and is already gone; the lock guards
        // these fields because the hook may be called from other threads.
        hooks.scanPathSync = [this](const std::wstring& path, std::wstring& detection) {
            std::lock_guard<std::mutex> guard(scanLock_);
            scannedPath_ = path;
            scannedContent_ = readFile(WS2S(path));
            detection = scanDetection_;
            return scanResult_;
        };
        // The hooks replace the empty set given to the constructor, so they must be in place
        // before any move or pass runs.
        quarantine_.setHooks(hooks);
        record_.malwareName = L"Eicar-Test-Signature";
        record_.message = L"found";
    }

    std::wstring source(const std::string& name, const std::string& content) {
        writeFile(sources_ + "/" + name, content);
        return S2WS(sources_ + "/" + name);
    }

    // Moves a new file in; the index path of its entry.
    std::wstring quarantined(const std::string& name, const std::string& content) {
        // The entry is named after the MD5 of the source's bytes: the copy has no extension and
        // its index is the same name plus ".dat"; the MD5 is taken after the move, so the source
        // must still be readable.
        const std::wstring path = source(name, content);
        // The last argument is false here, unlike the round-trip test, where true puts the source
        // on the eraser's list.
        EXPECT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), false), 0u);
        return S2WS(folder_) + L"/" + MD5File(path) + L".dat";
    }

    // An entry whose record has the given times (index rewritten).
    std::wstring entryWithTimes(const std::string& name, int64_t created, int64_t mtime) {
        // The seed comes from the times, and the name is appended so that two entries with equal
        // times still get different bytes and MD5 names: "a" and "b" at (5000, 0) share seed 5000
        // & 0x7F = 8 but differ in their tails.
        const std::wstring dat =
            quarantined(name, pattern(64, static_cast<int>(created + mtime) & 0x7F) + name);
        QuaFile record;
        EXPECT_EQ(readQuaFile(dat, record), 0u);
        record.created = created;
        record.mtime = mtime;
        // write() stores the index beside dstfile plus ".dat", which here is the entry's own
        // index, so the entry keeps its name and only its times change.
        EXPECT_EQ(record.write(), 0u);
        return dat;
    }

    std::string folder_, sources_, config_;
    // It is atomic because the pass may read it from its own thread while a test changes it.
    std::atomic<int64_t> now_{1'700'000'000};
    std::mutex scanLock_;
    std::wstring scannedPath_;
    std::string scannedContent_;
    std::wstring scanDetection_;
    unsigned int scanResult_ = 0;
    _Options options_;
    _Whitelist whitelist_;
    // options_ and whitelist_ are declared before this member, so they are already constructed
    // when their addresses are taken here.
    _Quarantine quarantine_{QuarantineHooks{}, &options_, &whitelist_};
    ScanRecord record_;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Moving in

TEST_F(QuarantineTest, MoveRestoreRoundTripIsByteIdenticalAndExcludesTheFile) {
    // The list already holds one path, so a restored path must be appended after a ';'; the other
    // two keys must survive the rewrite of the file.
    writeFile(config_, "loglevel=5\nonaccess=1\nexceptedfiles=/opt/a\n");
    ASSERT_EQ(options_.readCfg(), 0);
    const std::string original = pattern(70001);
    const std::wstring path = source("bad.bin", original);

    ASSERT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos{L"1", L"2", L"3", L"4"}, true), 0u);
    const std::wstring copy = S2WS(folder_) + L"/" + MD5File(path);
    // The copy is stored scrambled, never as the plain source bytes.
    EXPECT_NE(readFile(WS2S(copy)), original);
    // With true the source is not removed at once; it waits on the eraser's list until a sweep.
    EXPECT_EQ(quarantine_.eraser().pending(), std::vector<std::wstring>{path});
    QuaFile record;
    ASSERT_EQ(readQuaFile(copy + L".dat", record), 0u);
    EXPECT_EQ(record.srcfile, path);
    EXPECT_EQ(record.malwarename, L"Eicar-Test-Signature");
    EXPECT_FALSE(record.onreboot);
    EXPECT_EQ(quarantine_.refreshEntryList(), 1);

    // The eraser takes the source away.
    EXPECT_EQ(quarantine_.eraser().sweep(), 1u);
    EXPECT_FALSE(fs::exists(WS2S(path)));

    // Round 0 restores the first entry; round 1 moves the restored file in again under the same
    // MD5 name and restores it again, to show a second restore adds no second list entry.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), false), 0u);
        }
        ASSERT_EQ(quarantine_.restoreEntry(copy + L".dat"), 0u);
        EXPECT_EQ(readFile(WS2S(path)), original);
        EXPECT_FALSE(fs::exists(WS2S(copy)));
        EXPECT_FALSE(fs::exists(WS2S(copy + L".dat")));
        // Once in the list, in memory and in the file, however often it is restored.
        EXPECT_EQ(options_.getOptionString(L"exceptedfiles"), L"/opt/a;" + path);
        EXPECT_TRUE(whitelist_.isWhitelisted(path));
    }
    const std::string file = readFile(config_);
    // The search begins with "\n" so the key must sit on a line of its own after some other line.
    EXPECT_NE(file.find("\nexceptedfiles=/opt/a;" + WS2S(path) + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nloglevel=5\n"), std::string::npos);
    EXPECT_NE(file.find("\nonaccess=1\n"), std::string::npos);
}

TEST_F(QuarantineTest, ARestoredPathThatWouldBreakTheListIsExcludedForThisRunOnly) {
    // The ';' in the name would split the excepted-files list into two paths.
    const std::wstring path = source("a;b.bin", pattern(100));
    ASSERT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), false), 0u);
    // The source is removed so that the restore recreates it.
    fs::remove(WS2S(path));
    ASSERT_EQ(quarantine_.refreshEntryList(), 1);
    ASSERT_EQ(quarantine_.restoreEntry(quarantine_.getEntryList()[0]), 0u);
    EXPECT_TRUE(fs::exists(WS2S(path)));
    EXPECT_TRUE(whitelist_.isWhitelisted(path));
    // The path is whitelisted only in memory; the option stays empty and the config file is never
    // created.
    EXPECT_TRUE(options_.getOptionString(L"exceptedfiles").empty());
    EXPECT_FALSE(fs::exists(config_));
}

TEST_F(QuarantineTest, FailedMovesKeepTheSourceAndLeaveNoHalfEntry) {
    // Missing, or already inside the quarantine folder.
    EXPECT_EQ(quarantine_.moveToQuarantine(S2WS(sources_ + "/missing"), &record_, EngineInfos(), true), 1u);
    writeFile(folder_ + "/inside", "x");
    EXPECT_EQ(quarantine_.moveToQuarantine(S2WS(folder_ + "/inside"), &record_, EngineInfos(), true), 1u);
    EXPECT_TRUE(fs::exists(folder_ + "/inside"));

    // No index can be written: nothing happens to the file.
    const std::wstring path = source("bad.bin", pattern(1000));
    const std::wstring copy = S2WS(folder_) + L"/" + MD5File(path);
    ScanRecord broken;
    // The newline in the malware name makes the index impossible to write, so no copy is made and
    // nothing is queued.
    broken.malwareName = L"two\nlines";
    EXPECT_EQ(quarantine_.moveToQuarantine(path, &broken, EngineInfos(), true), 1u);
    EXPECT_FALSE(fs::exists(WS2S(copy)));
    EXPECT_TRUE(quarantine_.eraser().pending().empty());

    // The copy fails for want of space: the move waits for the next start and the
    // entry says so; the source is neither erased nor queued.
    fs::create_symlink("/dev/full", WS2S(copy));
    // The failed copy still returns 0: the index is written with onreboot set and a pending rename
    // from source to copy is recorded for the next start.
    EXPECT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), true), 0u);
    EXPECT_TRUE(fs::exists(WS2S(path)));
    EXPECT_TRUE(quarantine_.eraser().pending().empty());
    QuaFile record;
    ASSERT_EQ(readQuaFile(copy + L".dat", record), 0u);
    EXPECT_TRUE(record.onreboot);
    const auto renames = kitbase::readPendingRenames();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0], kitbase::PendingRename(path, copy));

    // Not even the move can be recorded: the index goes again and the error is reported.
    fs::remove(kitbase::pendingRenamesPath());
    fs::create_directories(kitbase::pendingRenamesPath());
    fs::remove(WS2S(copy + L".dat"));
    // The symlink is recreated if it is gone, so the copy fails again.
    if (!fs::is_symlink(WS2S(copy)))
        fs::create_symlink("/dev/full", WS2S(copy));
    // Now the move reports an error, removes the index it wrote and leaves the source in place.
    EXPECT_NE(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), true), 0u);
    EXPECT_FALSE(fs::exists(WS2S(copy + L".dat")));
    EXPECT_TRUE(fs::exists(WS2S(path)));
}

// ---------------------------------------------------------------------------------
// Entry paths

TEST_F(QuarantineTest, OnlyEntriesOfTheQuarantineFolderAreTouched) {
    const std::wstring dat = quarantined("bad.bin", pattern(300));
    // A ".dat" file outside the folder, and one inside whose index names another copy.
    const std::string outside = testsupport::makeTempDir("outside");
    fs::copy_file(WS2S(dat), outside + "/x.dat");
    writeFile(outside + "/victim", "keep me");
    QuaFile foreign;
    ASSERT_EQ(readQuaFile(dat, foreign), 0u);
    // The rewritten index names victim as its copy; write() puts it at victim.dat, which is then
    // copied into the folder as foreign.dat, a well-formed name whose index points outside.
    foreign.dstfile = S2WS(outside + "/victim");
    ASSERT_EQ(foreign.write(), 0u);
    fs::copy_file(outside + "/victim.dat", folder_ + "/foreign.dat");

    const std::wstring q = S2WS(folder_);
    // Refused: a parent step, a subfolder, an absolute path outside, a wrong extension, a bare
    // ".dat", "..", a backslash, an index naming a foreign copy, a relative name and an empty
    // path; each must fail for delete and restore and give -1 for rescan.
    for (const std::wstring& bad :
         {q + L"/../outside/x.dat", q + L"/sub/x.dat", S2WS(outside) + L"/x.dat", q + L"/x.txt", q + L"/.dat",
          q + L"/..", q + L"/a\\b.dat", q + L"/foreign.dat", std::wstring(L"x.dat"), std::wstring()}) {
        SCOPED_TRACE(WS2S(bad));
        EXPECT_NE(quarantine_.deleteEntry(bad), 0u);
        EXPECT_NE(quarantine_.restoreEntry(bad), 0u);
        EXPECT_EQ(quarantine_.rescanEntry(bad), -1);
    }
    for (const std::wstring& name :
         {std::wstring(L"../x.dat"), std::wstring(L"foreign.dat"), std::wstring(L"..")}) {
        // created starts at 1 so the test can see that a refused read sets it to 0 and leaves text
        // empty.
        std::wstring text;
        int64_t created = 1;
        EXPECT_NE(quarantine_.readEntryInfo(name, text, created, false), 0);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(created, 0);
    }
    EXPECT_EQ(readFile(outside + "/victim"), "keep me");
    EXPECT_TRUE(fs::exists(outside + "/x.dat"));
    // The scan hook was never reached for any refused path.
    EXPECT_TRUE(scannedPath_.empty());
    // The entry itself is fine.
    EXPECT_EQ(quarantine_.deleteEntry(dat), 0u);
    EXPECT_FALSE(fs::exists(WS2S(dat)));
}

// ---------------------------------------------------------------------------------
// Rescan

TEST_F(QuarantineTest, RescanScansThePlainContentAndNeverLeavesItBehind) {
    const std::string original = pattern(5000);
    const std::wstring dat = quarantined("bad.bin", original);
    struct Case {
        unsigned int scan;
        std::wstring detection;
        int result;
    };
    // Each case pairs the scan hook's result and detection with the expected rescan result: 0 with
    // no name gives 0, 0 with a detection name gives 1, and every nonzero hook result is passed
    // through unchanged.
    for (const Case& c : {Case{0, L"", 0}, Case{0, L"Eicar", 1}, Case{1, L"", 1}, Case{995, L"", 995},
                          Case{4121, L"", 4121}, Case{31, L"", 31}}) {
        SCOPED_TRACE(c.result);
        scanResult_ = c.scan;
        scanDetection_ = c.detection;
        scannedPath_.clear();
        EXPECT_EQ(quarantine_.rescanEntry(dat), c.result);
        // The scan sees the descrambled bytes, equal to the original source.
        EXPECT_EQ(scannedContent_, original);
        ASSERT_FALSE(scannedPath_.empty());
        // The plain temporary file the scan read is gone once rescan returns.
        EXPECT_FALSE(fs::exists(WS2S(scannedPath_)));
    }
    // The entry is untouched.
    QuaFile record;
    ASSERT_EQ(readQuaFile(dat, record), 0u);
    // After the rescans the index still names the same copy as before.
    EXPECT_EQ(record.dstfile + L".dat", dat);
}

// ---------------------------------------------------------------------------------
// The pass

TEST_F(QuarantineTest, ThePassRemovesEntriesOlderThanThirtyDays) {
    const int64_t now = now_;
    // fresh is one second short of the limit and stays; old is exactly at the limit and goes, so
    // an age equal to QUARANTINE_MAX_AGE is already too old.
    const std::wstring fresh = entryWithTimes("fresh", now - QUARANTINE_MAX_AGE + 1, now);
    const std::wstring old = entryWithTimes("old", now - QUARANTINE_MAX_AGE, now);
    const std::wstring untimed = entryWithTimes("untimed", 0, 0);
    // created is 0 but the mtime lies beyond the limit, and the entry is removed, while untimed,
    // with both times 0, stays.
    const std::wstring oldSource = entryWithTimes("oldsource", 0, now - QUARANTINE_MAX_AGE - 10);
    const std::wstring later = entryWithTimes("later", now - 2 * QUARANTINE_MAX_AGE, now);

    quarantine_.pass();
    EXPECT_TRUE(fs::exists(WS2S(fresh)));
    EXPECT_FALSE(fs::exists(WS2S(old)));
    // An entry without any time is skipped, not the end of the pass.
    EXPECT_TRUE(fs::exists(WS2S(untimed)));
    EXPECT_FALSE(fs::exists(WS2S(oldSource)));
    EXPECT_FALSE(fs::exists(WS2S(later)));
    // Removing an entry removes its scrambled copy as well as its index.
    EXPECT_FALSE(fs::exists(WS2S(later.substr(0, later.size() - 4))));

    // One second later fresh's age is exactly QUARANTINE_MAX_AGE, so the next pass removes it.
    now_ += 1;
    quarantine_.pass();
    EXPECT_FALSE(fs::exists(WS2S(fresh)));
}

TEST_F(QuarantineTest, ThePassScramblesAnEntryWhoseFileArrivedAtTheStart) {
    const std::string original = pattern(4097);
    const std::wstring path = source("locked.bin", original);
    const std::wstring copy = S2WS(folder_) + L"/" + MD5File(path);
    // The symlink to /dev/full makes the copy fail, so the move is left as a pending rename with
    // onreboot set.
    fs::create_symlink("/dev/full", WS2S(copy));
    ASSERT_EQ(quarantine_.moveToQuarantine(path, &record_, EngineInfos(), true), 0u);
    // Before the start the plain file is not there: the entry waits.
    quarantine_.pass();
    QuaFile record;
    ASSERT_EQ(readQuaFile(copy + L".dat", record), 0u);
    EXPECT_TRUE(record.onreboot);

    // The symlink is removed so that applying the renames can put the plain file at the copy's
    // path, as would happen at the next start.
    fs::remove(WS2S(copy));
    EXPECT_EQ(kitbase::applyPendingRenames(), 1u);
    EXPECT_EQ(readFile(WS2S(copy)), original);
    // This pass finds the plain file, scrambles it in place and clears onreboot; the restore then
    // gives back the original bytes.
    quarantine_.pass();
    ASSERT_EQ(readQuaFile(copy + L".dat", record), 0u);
    EXPECT_FALSE(record.onreboot);
    EXPECT_NE(readFile(WS2S(copy)), original);
    ASSERT_EQ(quarantine_.restoreEntry(copy + L".dat"), 0u);
    EXPECT_EQ(readFile(WS2S(path)), original);
}

TEST_F(QuarantineTest, TheThreadsRunThePassAndTheEraserAndSweepAtStop) {
    quarantine_.setTimings(std::chrono::milliseconds(0), std::chrono::milliseconds(20),
                           std::chrono::milliseconds(20), std::chrono::milliseconds(10));
    // Times of 1 make this entry far older than the limit, so the first pass removes it.
    const std::wstring old = entryWithTimes("old", 1, 1);
    const std::wstring first = source("first", "1");
    quarantine_.queueForErasure(first);
    ASSERT_EQ(quarantine_.run(), 0);
    // This waits up to 200 × 10 ms for the pass and the eraser threads to remove both files.
    for (int i = 0; i < 200 && (fs::exists(WS2S(old)) || fs::exists(WS2S(first))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(WS2S(old)));
    EXPECT_FALSE(fs::exists(WS2S(first)));

    // Queued just before the stop: still erased.
    quarantine_.eraser().setPeriod(std::chrono::milliseconds(60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::wstring last = source("last", "2");
    quarantine_.queueForErasure(last);
    quarantine_.stop();
    // join(-1) waits for the threads to finish; after it the eraser is no longer running and the
    // file queued last is gone.
    quarantine_.join(-1);
    EXPECT_FALSE(quarantine_.eraser().isRunning());
    EXPECT_FALSE(fs::exists(WS2S(last)));
}

// ---------------------------------------------------------------------------------
// Answers

TEST_F(QuarantineTest, AnEmptyQuarantineAnswersNoFiles) {
    std::string answer = "preset";
    // With no entries both list answers return 1 and set the error text, overwriting the preset.
    EXPECT_EQ(quarantine_.answerEntryList(answer, false), 1);
    EXPECT_EQ(answer, "ERR:NO_FILES_FOUND");
    answer = "preset";
    EXPECT_EQ(quarantine_.answerQuickInfo(L"GETQUICKQUAINFO", answer, true), 1);
    EXPECT_EQ(answer, "ERR:NO_FILES_FOUND");
    answer = "preset";
    EXPECT_NE(quarantine_.answerEntryInfo(L"GETQUAINFO x.dat", answer, false), 0);
    EXPECT_EQ(answer, "ERR:NO_FILES_FOUND");
    // Without an argument the preset answer stays.
    for (const wchar_t* request : {L"GETQUAINFO", L"GETQUAINFO "}) {
        answer = "preset";
        EXPECT_EQ(quarantine_.answerEntryInfo(request, answer, false), 1);
        EXPECT_EQ(answer, "preset");
    }
}

TEST_F(QuarantineTest, AnswersOfAnEntryAndOfManyEntries) {
    const std::wstring dat = quarantined("one.bin", pattern(10));
    // The request takes the bare entry name, the text after the last '/'.
    const std::wstring name = dat.substr(dat.rfind(L'/') + 1);
    std::string answer;
    ASSERT_EQ(quarantine_.answerEntryInfo(L"GETQUAINFO " + name, answer, false), 0);
    QuaFile record;
    ASSERT_EQ(readQuaFile(dat, record), 0u);
    EXPECT_EQ(S2WS(decoded(answer)), record.toString(false));
    ASSERT_EQ(quarantine_.answerEntryInfo(L"GETQUAINFO_JSON " + name, answer, true), 0);
    EXPECT_EQ(S2WS(decoded(answer)), record.toStringJSON());

    // 150 entries, the creation times in reverse listing order; two share a second.
    fs::remove(WS2S(dat));
    fs::remove(WS2S(record.dstfile));
    for (int i = 0; i < 150; ++i)
        entryWithTimes("f" + std::to_string(i), 1000 + 150 - i - (i == 1 ? 1 : 0), 0);
    ASSERT_EQ(quarantine_.refreshEntryList(), 150);

    // The 150 entries give 101 in both the text and JSON forms, and the text form holds exactly
    // 100 commas.
    EXPECT_EQ(quarantine_.answerEntryList(answer, false), 101);
    const std::string text = decoded(answer);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 100);
    EXPECT_EQ(quarantine_.answerEntryList(answer, true), 101);
    const std::string json = decoded(answer);
    EXPECT_EQ(json.rfind("{\"list\":[\"", 0), 0u);
    EXPECT_EQ(json.substr(json.size() - 7), ".dat\"]}");

    // The quick answer numbers its entries from "1" to "100"; there is no key "101".
    EXPECT_EQ(quarantine_.answerQuickInfo(L"GETQUICKQUAINFO_JSON", answer, true), 0);
    const std::string quick = decoded(answer);
    EXPECT_NE(quick.find("\"1\":{"), std::string::npos);
    EXPECT_NE(quick.find(",\"100\":{"), std::string::npos);
    EXPECT_EQ(quick.find("\"101\":"), std::string::npos);
    // Ascending creation time: the numbers follow the times.
    size_t previous = 0;
    int64_t lastCreated = 0;
    for (int n = 1; n <= 100; ++n) {
        const size_t at = quick.find("\"" + std::to_string(n) + "\":{");
        ASSERT_NE(at, std::string::npos) << n;
        ASSERT_GE(at, previous);
        // The offset 11 is the length of "\"created\":\"", so stoll starts at the first digit of
        // the time.
        const size_t c = quick.find("\"created\":\"", at);
        ASSERT_NE(c, std::string::npos);
        const int64_t created = std::stoll(quick.substr(c + 11));
        // The numbered keys appear in order and their creation times never go down, so entries
        // sharing a second stay in the list.
        EXPECT_GE(created, lastCreated);
        lastCreated = created;
        previous = at;
    }
}

TEST_F(QuarantineTest, EntriesOfTheSameSecondAreAllListed) {
    // "a" and "b" share the same second; key "3" shows all three entries are numbered, the shared
    // second included.
    entryWithTimes("a", 5000, 0);
    entryWithTimes("b", 5000, 0);
    entryWithTimes("c", 4000, 0);
    std::string answer;
    ASSERT_EQ(quarantine_.answerQuickInfo(L"GETQUICKQUAINFO", answer, true), 0);
    const std::string quick = decoded(answer);
    EXPECT_NE(quick.find("\"3\":{"), std::string::npos) << quick;
}
