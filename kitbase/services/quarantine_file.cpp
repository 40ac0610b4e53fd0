/*
 * Keeps one quarantined file's record and its index file. The full constructor gathers the record
 * by hashing the source when no hash is given, naming the destination after the hash and reading
 * times and size with stat, then calls write. write saves the 14 fields as lines of dstfile plus
 * ".dat", through a temporary file that is renamed into place. readQuaFile reads those lines back
 * in the same order, toString(false) produces the same text, and fromString parses it from one
 * string. writeResult holds the outcome of the last write.
 */
#include "kitbase/services/quarantine_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/index_file.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"

namespace {

// The failure value compared against readText's result, and what readQuaFile returns when the file
// is too short or cannot be opened.
constexpr unsigned int kInvalid = 0xFFFFFFFFu;
// Index files shorter than this cannot hold a record.
constexpr uint32_t kMinIndexSize = 100;
// Longest value that one index line can carry: a line is read in pieces of
// kMaxLineChars characters, its line feed included.
constexpr size_t kMaxValueChars = kMaxLineChars - 1;

// Decimal text for the time fields and size; a uint32_t size widens to int64_t without loss.
std::wstring number(int64_t n) {
    return std::to_wstring(n);
}

// A value that fits on one index line.
bool fitsOneLine(const std::wstring& value) {
    return value.size() <= kMaxValueChars && value.find_first_of(L"\r\n") == std::wstring::npos;
}

}  // namespace

// Only created is set by this constructor.
QuaFile::QuaFile() : created(static_cast<int64_t>(time(nullptr))) {}

// The :: prefix selects the free readQuaFile rather than the member of the same name.
QuaFile::QuaFile(const std::wstring& path) {
    ::readQuaFile(path, *this);
}

QuaFile::QuaFile(const std::wstring& folder, const std::wstring& srcfile, const std::wstring& dstfile,
                 const std::wstring& hash, const std::wstring& malwarename, const std::wstring& message,
                 const EngineInfos& engineInfos, bool onreboot)
    : srcfile(srcfile), dstfile(dstfile), hash(hash), onreboot(onreboot) {
    created = static_cast<int64_t>(time(nullptr));
    if (this->hash.empty())
        this->hash = MD5FileW(srcfile);
    if (this->dstfile.empty() && !this->hash.empty())
        this->dstfile = createPath(folder, this->hash);
    this->malwarename = malwarename;
    this->message = message;

    struct stat status {};
    // When stat fails it is only logged, and ctime, mtime and size are not set by this
    // constructor.
    if (stat(WS2S(srcfile).c_str(), &status) == 0) {
        ctime = static_cast<int64_t>(status.st_ctime);
        mtime = static_cast<int64_t>(status.st_mtime);
        // The size is stored modulo 2^32: a 5 GiB file records 1 GiB.
        size = static_cast<uint32_t>(status.st_size);
    } else {
        __trace__.error(L"Move to Quarantine: cannot get file information on file '%ls'", srcfile);
    }
    this->engineInfos = engineInfos;

    // Without its content's digest the file has no name in the quarantine.
    if (this->hash.empty()) {
        __trace__.error(L"Move to Quarantine: cannot read the content of file '%ls'", srcfile);
        writeResult = 1;
        return;
    }
    write();
}

unsigned int QuaFile::write() {
    // Set to failure first, so every early return leaves 1.
    writeResult = 1;
    const std::wstring values[] = {dstfile,
                                   srcfile,
                                   hash,
                                   malwarename,
                                   message,
                                   engineInfos.engine_ver,
                                   engineInfos.ave_ver,
                                   engineInfos.vdf_ver,
                                   engineInfos.apc_ver};
    // Only the text fields are checked; the numeric fields always print as a single line of
    // digits.
    bool valid = !dstfile.empty();
    for (const std::wstring& value : values)
        valid = valid && fitsOneLine(value);
    if (!valid) {
        __trace__.error(L"Cannot create index file for quarantine object '%ls'", dstfile);
        return 1;
    }

    // Written beside the index and renamed into place, so an older index is replaced
    // only by a complete one.
    const std::string indexPath = WS2S(dstfile + L".dat");
    // mkostemp replaces the six X characters in place, so tempPath must be a writable copy;
    // O_CLOEXEC keeps the descriptor from child processes.
    std::string tempPath = indexPath + ".XXXXXX";
    const int fd = mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) {
        __trace__.error(L"Cannot create index file for quarantine object '%ls'", dstfile);
        return 1;
    }
    const std::string content = WS2S(toString(false));
    bool ok = true;
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at done; EINTR retries, and an
    // error or a zero-byte write stops it.
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // fsync before rename keeps a crash from leaving a renamed but incomplete index.
    ok = ok && fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tempPath.c_str(), indexPath.c_str()) == 0;
    if (!ok) {
        // errno is saved before unlink can overwrite it.
        const int err = errno;
        // On any failure the temporary file is removed, and an existing index stays as it was.
        unlink(tempPath.c_str());
        __trace__.error(L"Cannot create index file for quarantine object '%ls'", dstfile);
        __trace__.debug(L"Writing the index file %ls failed. Code %d", S2WS(indexPath), err);
        return 1;
    }
    writeResult = 0;
    return 0;
}

unsigned int QuaFile::readQuaFile(const std::wstring& path) {
    return ::readQuaFile(path, *this);
}

// The result is stored in text as well as returned. The short form has three lines (source,
// detection name, creation time); the long form is the 14-line index content with no trailing line
// feed.
std::wstring QuaFile::toString(bool shortForm) {
    if (shortForm) {
        text = srcfile + L"\n" + malwarename + L"\n" + number(created);
        return text;
    }
    text = dstfile + L"\n" + srcfile + L"\n" + hash + L"\n" + (onreboot ? L"1" : L"0") + L"\n" +
           number(ctime) + L"\n" + number(mtime) + L"\n" + number(size) + L"\n" + malwarename + L"\n" +
           message + L"\n" + engineInfos.engine_ver + L"\n" + engineInfos.ave_ver + L"\n" +
           engineInfos.vdf_ver + L"\n" + engineInfos.apc_ver + L"\n" + number(created);
    return text;
}

// Members follow the index order, and the numeric fields go through jsonQuoted like the text
// fields.
std::wstring QuaFile::toStringJSON() {
    const std::pair<const wchar_t*, std::wstring> members[] = {
        {L"dstfile", dstfile},
        {L"srcfile", srcfile},
        {L"hash", hash},
        {L"onreboot", onreboot ? L"1" : L"0"},
        {L"ctime", number(ctime)},
        {L"mtime", number(mtime)},
        {L"size", number(size)},
        {L"malwarename", malwarename},
        {L"message", message},
        {L"engine_ver", engineInfos.engine_ver},
        {L"ave_ver", engineInfos.ave_ver},
        {L"vdf_ver", engineInfos.vdf_ver},
        {L"apc_ver", engineInfos.apc_ver},
        {L"created", number(created)},
    };
    std::wstring out = L"{";
    for (const auto& [key, value] : members) {
        // out holds only "{" until the first member is added, so every member but the first is
        // preceded by a comma.
        if (out.size() > 1)
            out += L",";
        out += L"\"";
        out += key;
        out += L"\":" + jsonQuoted(value);
    }
    text = out + L"}";
    return text;
}

bool QuaFile::fromString(const std::wstring& value) {
    const std::vector<std::wstring> parts = split(value, L'\n');
    // Any count other than 14 is rejected before a single field changes.
    if (parts.size() != 14)
        return false;
    dstfile = parts[0];
    srcfile = parts[1];
    hash = parts[2];
    onreboot = WS2I(parts[3]) != 0;
    ctime = WS2I(parts[4]);
    mtime = WS2I(parts[5]);
    size = WS2I(parts[6]);
    malwarename = parts[7];
    message = parts[8];
    engineInfos.engine_ver = parts[9];
    engineInfos.ave_ver = parts[10];
    engineInfos.vdf_ver = parts[11];
    engineInfos.apc_ver = parts[12];
    created = WS2I(parts[13]);
    return true;
}

unsigned int readQuaFile(const std::wstring& path, QuaFile& record) {
    // An existing but too-short file is rejected before opening; a missing file falls through and
    // fails at fopen. The "e" in the mode is glibc's close-on-exec flag.
    if (fileExists(path) && tgetFileSize(path) < kMinIndexSize) {
        __trace__.error(L"Invalid file: Cannot read the index file for quarantine object: '%ls'", path);
        return kInvalid;
    }
    FILE* file = fopen(WS2S(path).c_str(), "rbe");
    if (!file) {
        __trace__.error(L"Cannot read the index file for quarantine object: '%ls'. Code %d", path, errno);
        return kInvalid;
    }
    std::wstring lines[13];
    unsigned int result = 0;
    // The first 13 lines are required; a failed read returns 1 and keeps the fields already
    // assigned.
    for (int i = 0; i < 13; ++i) {
        if (readText(file, lines[i]) == kInvalid) {
            result = 1;
            break;
        }
        switch (i) {
            case 0:
                record.dstfile = lines[i];
                break;
            case 1:
                record.srcfile = lines[i];
                break;
            case 2:
                record.hash = lines[i];
                break;
            case 3:
                record.onreboot = WS2I(lines[i]) != 0;
                break;
            case 4:
                record.ctime = WS2I(lines[i]);
                break;
            case 5:
                record.mtime = WS2I(lines[i]);
                break;
            case 6:
                record.size = WS2I(lines[i]);
                break;
            case 7:
                record.malwarename = lines[i];
                break;
            case 8:
                record.message = lines[i];
                break;
            case 9:
                record.engineInfos.engine_ver = lines[i];
                break;
            case 10:
                record.engineInfos.ave_ver = lines[i];
                break;
            case 11:
                record.engineInfos.vdf_ver = lines[i];
                break;
            case 12:
                record.engineInfos.apc_ver = lines[i];
                break;
        }
    }
    if (result == 0) {
        std::wstring line;
        // The fourteenth line, the creation time, is optional: if it cannot be read, created
        // becomes 0 and the result stays 0.
        record.created = readText(file, line) == kInvalid ? 0 : WS2I(line);
    } else {
        __trace__.error(L"Error reading the quarantine index file. Format error.");
    }
    fclose(file);
    return result;
}
