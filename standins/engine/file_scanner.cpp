/*
 * Scans one file with the engine's pattern database. It reads the file once, in fixed blocks,
 * through a sliding matcher window, and hashes it when the database holds digests of that exact
 * size. A ZIP archive with no direct hit has its members unpacked one by one through the same kind
 * of window. Verdicts leave through the instance's callbacks. A clean outcome carries the file
 * status the scan started from, so rememberClean can store it in the verdict cache only if the
 * file did not change meanwhile. Read buffers are thread_local and reused by later scans on the
 * same thread.
 */
#include "file_scanner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"
#include "text.h"
#include "zip_reader.h"

namespace qv {

namespace {

// Bytes read per block; the buffer holds one block plus the tail carried over from the previous
// block.
constexpr size_t kBlock = 128 * 1024;

// Feeds blocks of a stream to the matcher, keeping the bytes a pattern could still
// need in front of the next block, so every position is tested exactly once.
class StreamMatch {
public:
    // keepMax_ is the longest pattern length minus one: the most bytes at the end of a block that
    // a match completed by the next block could start in. The shared buffer only grows and never
    // shrinks.
    StreamMatch(const PatternMatcher& matcher, std::vector<uint8_t>& buffer)
        : matcher_(matcher), buffer_(buffer), keepMax_(matcher.maxLength() ? matcher.maxLength() - 1 : 0) {
        if (buffer_.size() < kBlock + keepMax_)
            buffer_.resize(kBlock + keepMax_);
    }
    uint8_t* space() { return buffer_.data() + keep_; }
    size_t room() const { return kBlock; }
    // `n` bytes were placed at space(); the id of a match, or -1.
    int64_t commit(size_t n, bool eof) {
        size_t length = keep_ + n;
        size_t limit = eof ? length : (length > keepMax_ ? length - keepMax_ : 0);
        int64_t id = matcher_.find(buffer_.data(), length, limit);
        if (id >= 0)
            return id;
        // keep_ never exceeds keepMax_, so keep_ plus a full block always fits the buffer. When
        // limit is 0 the bytes already sit at the front and need no move.
        keep_ = length - limit;
        if (keep_ > 0 && limit > 0)
            std::memmove(buffer_.data(), buffer_.data() + limit, keep_);
        return -1;
    }
    // Copies caller data through the window in pieces of at most one block; used for unpacked
    // members, which arrive in pieces of any size.
    int64_t feed(const uint8_t* data, size_t n) {
        while (n > 0) {
            size_t chunk = std::min(n, room());
            std::memcpy(space(), data, chunk);
            int64_t id = commit(chunk, false);
            if (id >= 0)
                return id;
            data += chunk;
            n -= chunk;
        }
        return -1;
    }
    int64_t finish() { return commit(0, true); }

private:
    const PatternMatcher& matcher_;
    std::vector<uint8_t>& buffer_;
    size_t keepMax_;
    size_t keep_ = 0;
};

struct Sha256 {
    Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::array<uint8_t, 32> final() {
        std::array<uint8_t, 32> out{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &n);
        return out;
    }
    EVP_MD_CTX* ctx;
};

// Holds only a descriptor opened by scanFile itself; a descriptor lent by the caller is never
// stored here, so it is not closed.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0)
            close(fd);
    }
};

void reportError(qvapi_instance* in, const std::wstring& file, const std::wstring& root, uint32_t level,
                 int32_t kind, int32_t code) {
    QVAPI_ERROR_DATA data{file.c_str(), root.c_str(), level, 0, kind, code};
    fireCallback(in, QVAPI_CALLBACK_REPORT_ERROR, &data);
}

void reportStatus(qvapi_instance* in, const std::wstring& file, const std::wstring& root, uint32_t level,
                  int32_t answer, const Signature* sig) {
    QVAPI_FILE_STATUS_DATA data{};
    // Status 1 marks a detection, and every detection is reported as removable.
    data.status = sig ? 1 : 0;
    data.scan_answer = answer;
    data.filename = file.c_str();
    data.root_filename = root.c_str();
    data.archive_level = level;
    if (sig) {
        data.malware_name = sig->name.c_str();
        data.malware_type = sig->type.c_str();
        data.removable = 1;
    }
    fireCallback(in, QVAPI_CALLBACK_REPORT_FILE_STATUS, &data);
}

// The extension is the text from the last dot, dot included and lowercased, and only when that dot
// comes after the last slash. "/a/B.TXT" gives ".txt", while "/a.b/c" has none. A name without a
// dot is never listed.
bool extensionListed(const std::string& path, const GlobalOptions& options) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string ext = lowerAscii(path.substr(dot));
    return std::find(options.extensions.begin(), options.extensions.end(), ext) != options.extensions.end();
}

// The first bytes of a PE file ("MZ") or of an ELF file.
bool isProgram(const uint8_t* head, size_t n) {
    return (n >= 2 && head[0] == 'M' && head[1] == 'Z') ||
           (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

// The local stand-in of the protection cloud: it walks the steps with the caller's
// filter but never sends anything anywhere, so the cloud never has an answer.
void cloudCheck(qvapi_instance* in, const std::wstring& path) {
    // The loop stops when the caller answers STOP at a stage before DONE; a STOP at DONE changes
    // nothing, since DONE is the last stage.
    for (uint32_t stage : {QVAPI_APC_STAGE_START, QVAPI_APC_STAGE_PRE_HASH, QVAPI_APC_STAGE_PRE_UPLOAD,
                           QVAPI_APC_STAGE_DONE}) {
        QVAPI_APC_SCAN_DATA data{path.c_str(), nullptr, 0, stage};
        if (fireCallback(in, QVAPI_CALLBACK_APC_SCAN, &data) == QVAPI_APC_STOP &&
            stage != QVAPI_APC_STAGE_DONE)
            break;
    }
}

}  // namespace

// 0 means no time limit: the largest time point, which no clock reading passes.
Deadline deadlineIn(uint32_t seconds) {
    if (seconds == 0)
        return Deadline::max();
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// A verdict taken from the cache needs no check. A verdict from this scan is stored only if the
// file's status key is unchanged since the scan read the file, so a write during the scan keeps
// the file out of the cache.
bool rememberClean(Engine& engine, int fd, const ScanOutcome& outcome) {
    if (!outcome.clean)
        return false;
    if (!outcome.fresh)
        return true;  // known clean by the status the scan started from
    struct stat after {};
    if (fstat(fd, &after) != 0 || !(VerdictCache::Key::of(after) == outcome.key))
        return false;
    engine.cache().storeClean(outcome.key, outcome.generation, outcome.archivesDone);
    return true;
}

ScanOutcome scanFile(Engine& engine, qvapi_instance* in, const std::wstring& path, int givenFd,
                     Deadline deadline, const struct stat* known, bool deferRemember) {
    ScanOutcome outcome;
    auto db = engine.db();
    // Without a loaded database the scan stops before any callback.
    if (!db) {
        outcome.result = QVAPI_E_NOT_INITIALIZED;
        return outcome;
    }
    if (path.empty() || path[0] != L'/') {
        reportError(in, path, path, 0, QVAPI_REPORT_ERROR, QVAPI_E_NOT_ABSOLUTE);
        outcome.result = QVAPI_E_NOT_ABSOLUTE;
        return outcome;
    }

    // The pre-scan callback for the file itself, at archive level 0. SKIP ends the scan with
    // QVAPI_E_ABORTED and no end-of-file report.
    QVAPI_PRESCAN_DATA pre{0, path.c_str(), path.c_str(), 0};
    if (fireCallback(in, QVAPI_CALLBACK_PRESCAN, &pre) == QVAPI_CALLBACK_SKIP) {
        outcome.result = QVAPI_E_ABORTED;
        return outcome;
    }
    // The narrow path only when it is needed: a given descriptor is read as it is.
    const bool byExtension = in->scanMode.load() == kScanExtensionList;
    std::string narrow = byExtension || givenFd < 0 ? toUtf8(path) : std::string();
    // In extension mode, a file of an unlisted kind returns result 0 with clean false, so it is
    // neither reported nor remembered.
    if (byExtension && !extensionListed(narrow, *engine.globals()))
        return outcome;  // not a file of the listed kinds: not scanned

    FileCloser own;
    int fd = givenFd;
    if (fd < 0) {
        // O_NONBLOCK keeps the open from waiting on special files such as FIFOs, which are then
        // refused below as not regular.
        own.fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        fd = own.fd;
    }
    struct stat st {};
    // A status given together with the caller's own descriptor is used instead of another fstat. A
    // descriptor opened here is always checked with fstat.
    if (known && fd == givenFd)
        st = *known;
    if (fd < 0 || ((!known || fd != givenFd) && fstat(fd, &st) != 0) || !S_ISREG(st.st_mode)) {
        reportError(in, path, path, 0, QVAPI_REPORT_ERROR, QVAPI_E_OPEN);
        outcome.result = QVAPI_E_OPEN;
        return outcome;
    }
    const bool wantArchives = in->archiveScan.load();
    const auto key = VerdictCache::Key::of(st);
    // The cache lookup is given the database generation and the archive option, alongside the
    // file's status key.
    if (engine.cache().isClean(key, db->generation(), wantArchives)) {
        reportStatus(in, path, path, 0, QVAPI_SCAN_ANSWER_DONE, nullptr);
        outcome.clean = true;
        return outcome;
    }

    // One buffer per thread, grown to the matcher's needs and reused by later scans.
    static thread_local std::vector<uint8_t> buffer;
    StreamMatch match(db->matcher(), buffer);
    std::unique_ptr<Sha256> sha;
    // Hashing is skipped unless some digest in the database has exactly this file's size.
    if (db->hasDigestsOfSize(static_cast<uint64_t>(st.st_size)))
        sha = std::make_unique<Sha256>();
    uint8_t head[4] = {0, 0, 0, 0};
    size_t headLength = 0;
    uint64_t offset = 0;
    int64_t found = -1;
    for (;;) {
        // The deadline is checked before each block, so a scan can overrun it by at most one block
        // read.
        if (std::chrono::steady_clock::now() > deadline) {
            reportError(in, path, path, 0, QVAPI_REPORT_ERROR, QVAPI_E_TIMEOUT);
            outcome.result = QVAPI_E_TIMEOUT;
            return outcome;
        }
        // Reads straight into the window after the carried bytes. pread leaves the descriptor's
        // file offset unchanged, which matters for a descriptor lent by the caller.
        ssize_t n = pread(fd, match.space(), match.room(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            reportError(in, path, path, 0, QVAPI_REPORT_ERROR, QVAPI_E_READ);
            outcome.result = QVAPI_E_READ;
            return outcome;
        }
        // The first four bytes may be gathered over several reads. They later decide whether the
        // file is treated as a ZIP archive or as a program.
        if (headLength < sizeof head && n > 0) {
            size_t c = std::min(sizeof head - headLength, static_cast<size_t>(n));
            std::memcpy(head + headLength, match.space(), c);
            headLength += c;
        }
        if (sha && n > 0)
            sha->update(match.space(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        // A read of 0 bytes is the end of the file and makes commit search the carried tail as
        // well.
        found = match.commit(static_cast<size_t>(n), n == 0);
        if (found >= 0 || n == 0)
            break;
    }
    // The digest counts only if the whole file was read and its length still equals the size from
    // the status. A match ends reading early, and a file that grew or shrank ends at another
    // offset.
    if (found < 0 && sha && offset == static_cast<uint64_t>(st.st_size))
        found = db->findDigest(offset, sha->final());

    // Stays true for files that are not archives. A ZIP that is not fully covered clears it, and
    // the value is stored with the clean verdict.
    bool archivesDone = true;
    if (found >= 0) {
        const Signature& sig = db->signatures()[static_cast<size_t>(found)];
        reportStatus(in, path, path, 0, sig.answer, &sig);
        outcome.detected = true;
    } else if (looksLikeZip(head, headLength)) {
        archivesDone = false;
        std::vector<ZipMember> members;
        bool overlapping = false;
        // With archive scanning off, the directory is not read at all, and the archive counts as
        // not done.
        bool readable = wantArchives && readZipDirectory(fd, offset, members, overlapping);
        if (readable && overlapping) {
            // Members that share data unpack one small file over and over: the archive
            // is reported, and none of it is unpacked.
            static const Signature overlappingMembers{L"Archive.OverlappingMembers", L"bomb",
                                                      QVAPI_SCAN_ANSWER_SUSPICIOUS};
            reportStatus(in, path, path, 0, overlappingMembers.answer, &overlappingMembers);
            outcome.detected = true;
        } else if (readable) {
            QVAPI_ARCHIVE_OPEN_DATA open{0, path.c_str(), QVAPI_ARCHIVE_ZIP, 1};
            if (fireCallback(in, QVAPI_CALLBACK_ARCHIVE_OPEN, &open) != QVAPI_CALLBACK_SKIP) {
                archivesDone = true;
                static thread_local std::vector<uint8_t> memberBuffer;
                uint32_t maxCount = in->archiveMaxCount.load();
                uint32_t count = 0;
                // The budget covers all members together: the archive's size (the bytes read
                // above) times kMaxUnpackRatio.
                uint64_t unpackedLimit = offset * kMaxUnpackRatio, unpacked = 0;
                for (const auto& member : members) {
                    // A limit of 0 means no limit on the member count.
                    if (maxCount != 0 && ++count > maxCount) {
                        reportError(in, path, path, 1, QVAPI_REPORT_ERROR, 30);
                        archivesDone = false;
                        break;
                    }
                    // Members are named below the archive's path, such as "/d/a.zip/x/y.txt", and
                    // are reported at level 1 with the archive as root.
                    std::wstring inner = path + L"/" + fromUtf8(member.name);
                    QVAPI_PRESCAN_DATA memberPre{0, inner.c_str(), path.c_str(), 1};
                    if (fireCallback(in, QVAPI_CALLBACK_PRESCAN, &memberPre) == QVAPI_CALLBACK_SKIP) {
                        archivesDone = false;
                        continue;
                    }
                    // Each member gets a fresh window over the member buffer, separate from the
                    // one the archive itself was read through.
                    StreamMatch memberMatch(db->matcher(), memberBuffer);
                    int64_t hit = -1;
                    std::unique_ptr<Sha256> memberSha;
                    if (db->hasDigestsOfSize(member.size))
                        memberSha = std::make_unique<Sha256>();
                    uint64_t produced = 0;
                    bool timedOut = false;
                    int32_t r =
                        readZipMember(fd, member, in->archiveMaxSize.load(), [&](const uint8_t* p, size_t n) {
                            if (std::chrono::steady_clock::now() > deadline) {
                                timedOut = true;
                                return false;
                            }
                            if (memberSha)
                                memberSha->update(p, n);
                            produced += n;
                            unpacked += n;
                            if (unpacked > unpackedLimit)
                                return false;
                            hit = memberMatch.feed(p, n);
                            return hit < 0;
                        });
                    // A time-out inside a member ends the whole scan without an end-of-file
                    // report.
                    if (timedOut) {
                        reportError(in, path, path, 0, QVAPI_REPORT_ERROR, QVAPI_E_TIMEOUT);
                        outcome.result = QVAPI_E_TIMEOUT;
                        return outcome;
                    }
                    if (unpacked > unpackedLimit) {
                        // More than any honest archive of this size can hold.
                        reportError(in, path, path, 1, QVAPI_REPORT_ERROR, 23);
                        archivesDone = false;
                        break;
                    }
                    // The tail and the digest are checked only for a member read to its end
                    // without error. The digest also requires the produced length to equal the
                    // size the directory gives.
                    if (hit < 0 && r == 0)
                        hit = memberMatch.finish();
                    if (hit < 0 && r == 0 && memberSha && produced == member.size)
                        hit = db->findDigest(produced, memberSha->final());
                    if (hit >= 0) {
                        const Signature& sig = db->signatures()[static_cast<size_t>(hit)];
                        reportStatus(in, inner, path, 1, sig.answer, &sig);
                        outcome.detected = true;
                        break;
                    }
                    // A read error in one member is reported on that member, and the loop goes on
                    // with the next member.
                    if (r != 0) {
                        reportError(in, inner, path, 1, QVAPI_REPORT_ERROR, r);
                        archivesDone = false;
                    }
                }
            }
        }
    }

    // The cloud steps run only for programs with no detection, and only while the cloud layer is
    // active.
    if (!outcome.detected && engine.apcActive() && isProgram(head, headLength))
        cloudCheck(in, path);
    reportStatus(in, path, path, 0, QVAPI_SCAN_ANSWER_DONE, nullptr);

    // A file reaching here with nothing detected counts as clean, even after member errors.
    // archivesDone then records that the archive was not fully covered.
    if (!outcome.detected) {
        outcome.clean = true;
        outcome.fresh = true;
        outcome.key = key;
        outcome.generation = db->generation();
        outcome.archivesDone = archivesDone;
        if (!deferRemember)
            rememberClean(engine, fd, outcome);
    }
    return outcome;
}

}  // namespace qv
