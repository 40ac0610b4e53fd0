// qvupdate.exe: the engine vendor's updater as we stand it in. It fetches the master
// index from the first reachable update server, downloads every engine file of the
// requested modules whose digest differs from the copy in the install folder, checks
// each download against the index and puts it in place by a rename.
//
//   qvupdate.exe [-C <config> | --no-config] --internet-srvs=<url>[,<url>...]
//       [--no-cert-verify] [--no-host-check] --master-file=<path> [--product-file=<path>]
//       [--update-modules-list=VDF,AVE2] [--temp-dir=<folder>] [--system-proxy]
//       [--proxy-host=<host>] [--proxy-port=<port>] [--proxy-username=<user>]
//       [--proxy-password=<password>] [--check-product] --install-dir=<folder> [--log=<file>]
//
// The master index ("QVUPDATE 1", then "file <module> <name> <sha-256> <size>" lines)
// lies at <server><master-file>; the files at <server>/files/<name>. A copy of the
// index is kept in the install folder as "master.idx".
//
// Exit codes: 0 files were updated, 1 nothing to update, 255 failure (see the log).
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// run returns kNothingNew only after one server's whole index was processed and every selected
// file already matched. kFailed covers both a failed write and the case where no server could be
// used.
constexpr int kUpdated = 0, kNothingNew = 1, kFailed = 255;

// Filled only by parse. modules starts as {VDF, AVE2}, and --update-modules-list replaces that set
// rather than adding to it.
struct Options {
    std::vector<std::string> servers;
    std::string masterFile, tempDir = "/tmp", installDir, logFile;
    std::string proxyHost, proxyPort, proxyUser, proxyPassword;
    std::set<std::string> modules{"VDF", "AVE2"};
    bool noCertVerify = false, noHostCheck = false, systemProxy = false;
};

// main sets this before parsing the command line; while it is null, log writes to stderr.
FILE* g_log = nullptr;

// Each line is stamped with the local time as year-month-day hours:minutes:seconds and flushed at
// once, so every line reaches the file even when the process ends through an early return.
void log(const std::string& text) {
    FILE* out = g_log ? g_log : stderr;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(out, "%s %s\n", stamp, text.c_str());
    fflush(out);
}

// Empty parts are dropped, so "a,,b," yields {a, b} and an empty text yields nothing; an empty
// server list then fails parse's final check.
std::vector<std::string> splitAt(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        if (!part.empty())
            out.push_back(part);
    return out;
}

// rest is assigned only on a match. When s is shorter than prefix, compare sees the length
// difference and the test fails.
bool startsWith(const std::string& s, const std::string& prefix, std::string& rest) {
    if (s.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = s.substr(prefix.size());
    return true;
}

// Options may come in any order, and a later one overwrites an earlier one of the same kind. Any
// argument not recognised fails the whole parse. -C consumes the next argument, which must name a
// readable file.
bool parse(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        if (a == "-C") {
            // Incrementing i here moves past the file name, so the file name is not parsed as an
            // option.
            if (++i >= argc) {
                error = "-C needs a file";
                return false;
            }
            if (access(argv[i], R_OK) != 0) {
                error = std::string("cannot read the configuration file ") + argv[i];
                return false;
            }
        } else if (a == "--no-config" || a == "--check-product") {
        } else if (startsWith(a, "--internet-srvs=", v)) {
            o.servers = splitAt(v, ',');
        } else if (a == "--no-cert-verify") {
            o.noCertVerify = true;
        } else if (a == "--no-host-check") {
            o.noHostCheck = true;
        } else if (startsWith(a, "--master-file=", v)) {
            o.masterFile = v;
        } else if (startsWith(a, "--product-file=", v)) {
        } else if (startsWith(a, "--update-modules-list=", v)) {
            auto list = splitAt(v, ',');
            o.modules = std::set<std::string>(list.begin(), list.end());
        } else if (startsWith(a, "--temp-dir=", v)) {
            o.tempDir = v;
        } else if (a == "--system-proxy") {
            o.systemProxy = true;
        } else if (startsWith(a, "--proxy-host=", v)) {
            o.proxyHost = v;
        } else if (startsWith(a, "--proxy-port=", v)) {
            o.proxyPort = v;
        } else if (startsWith(a, "--proxy-username=", v)) {
            o.proxyUser = v;
        } else if (startsWith(a, "--proxy-password=", v)) {
            o.proxyPassword = v;
        } else if (startsWith(a, "--install-dir=", v)) {
            o.installDir = v;
        } else if (startsWith(a, "--log=", v)) {
            o.logFile = v;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    // Only these three are required; every other field keeps its default.
    if (o.servers.empty() || o.masterFile.empty() || o.installDir.empty()) {
        error = "--internet-srvs, --master-file and --install-dir are needed";
        return false;
    }
    return true;
}

// This is the libcurl write callback: it appends each chunk to the std::string given through
// CURLOPT_WRITEDATA. Returning 0 instead of size * count makes libcurl abort the transfer with a
// write error, so a body growing past 268,435,456 bytes ends as a failed fetch.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    // Engine files are small; anything past 256 MiB is no engine file.
    if (out->size() + size * count > (256u << 20))
        return 0;
    out->append(data, size * count);
    return size * count;
}

// One GET; true with the body on HTTP 200.
bool fetch(const Options& o, const std::string& url, std::string& body) {
    // A fresh easy handle is made for every request, so no setting carries over from one GET to
    // the next; the handle is cleaned up before the result is examined.
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    // Clearing body ensures the caller receives only this response's bytes.
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The limits are 20 s to connect and 300 s for the whole transfer. NOSIGNAL stops libcurl from
    // using signals to enforce these time-outs.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed, so the status read below belongs to the last response.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (o.noCertVerify)
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    if (o.noHostCheck)
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // An explicit --proxy-host takes precedence. Otherwise, unless --system-proxy is given,
    // NOPROXY "*" turns off every proxy, including one taken from environment variables such as
    // http_proxy.
    if (!o.proxyHost.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, o.proxyHost.c_str());
        if (!o.proxyPort.empty())
            curl_easy_setopt(curl, CURLOPT_PROXYPORT, strtol(o.proxyPort.c_str(), nullptr, 10));
        if (!o.proxyUser.empty())
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
        if (!o.proxyPassword.empty())
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
    } else if (!o.systemProxy) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The response code is read before cleanup, because the handle is gone afterwards; it stays 0
    // when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        log("cannot fetch " + url + ": " + curl_easy_strerror(rc));
        return false;
    }
    // Any status other than 200, for example 204 or 304, counts as a failure.
    if (status != 200) {
        log("cannot fetch " + url + ": HTTP " + std::to_string(status));
        return false;
    }
    return true;
}

// The digest is lower-case hex, two characters per byte, so the 32-byte digest becomes 64
// characters. It is compared exactly with the index's digest field, so that field must also be
// lower case.
std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Returns false when the file cannot be opened, for example when it is absent; run then treats the
// file as needing a download.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// Writes a new file beside `path` and renames it over `path`.
bool writeInPlace(const std::string& path, const std::string& data) {
    // The temporary file sits next to the target, so rename stays within one file system and
    // replaces the target in a single step.
    std::string temp = path + ".qvupdate";
    // Any leftover from an interrupted earlier run is removed first, because O_EXCL would
    // otherwise make open fail.
    unlink(temp.c_str());
    // O_EXCL together with O_NOFOLLOW makes open fail instead of writing through a symbolic link
    // or into a file that already exists at that name.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        // write may store fewer bytes than asked, so the loop resumes at done; a return of 0 is
        // treated as a failure so the loop cannot spin.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before rename, so the content is on disk before it takes the target's name. On
    // any failure the temporary file is removed and the target keeps its old content.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// One "file" line of the master index; size is the exact byte count the download must have.
struct Entry {
    std::string module, name, digest;
    unsigned long long size = 0;
};

// The header is matched as a prefix, so a trailing CR on the first line does not matter. Blank
// lines and lines starting with # are skipped. A single malformed line rejects the whole index, so
// a partly damaged index is never applied; extra words after the size are ignored.
bool parseIndex(const std::string& text, std::vector<Entry>& entries) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("QVUPDATE 1", 0) != 0)
        return false;
    while (std::getline(in, line)) {
        // The CR of a CRLF line end is removed before the blank and comment tests.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string kind;
        Entry e;
        if (!(words >> kind >> e.module >> e.name >> e.digest >> e.size) || kind != "file")
            return false;
        // A bare file name only: nothing is written outside the install folder.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
            return false;
        entries.push_back(e);
    }
    return true;
}

// Servers are tried in order. When a server's index cannot be fetched or parsed, or one of its
// downloads fails or mismatches, that server is abandoned and the next one starts over with its
// own index. Files already put in place by an abandoned server remain. A failed write into the
// install folder ends the run at once, and no further server is tried.
int run(const Options& o) {
    struct stat st {};
    if (stat(o.installDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log("the install folder " + o.installDir + " does not exist");
        return kFailed;
    }
    for (const auto& server : o.servers) {
        std::string index;
        log("asking " + server);
        // The URL is a plain concatenation: no slash is inserted between the server and the master
        // file path.
        if (!fetch(o, server + o.masterFile, index))
            continue;
        std::vector<Entry> entries;
        if (!parseIndex(index, entries)) {
            log("the master index of " + server + " is damaged");
            continue;
        }
        int changed = 0;
        bool failed = false;
        for (const auto& e : entries) {
            // Modules that were not requested are skipped; module names must match exactly, case
            // included.
            if (!o.modules.count(e.module))
                continue;
            std::string local, target = o.installDir + "/" + e.name;
            // A file is downloaded only when it is missing, unreadable or has a different digest;
            // an up-to-date file costs a local read and a hash, but no request.
            if (readFile(target, local) && sha256(local) == e.digest)
                continue;
            std::string body;
            if (!fetch(o, server + "/files/" + e.name, body)) {
                failed = true;
                break;
            }
            // Both the size and the digest must agree with the index before anything in the
            // install folder is touched.
            if (body.size() != e.size || sha256(body) != e.digest) {
                log("the download of " + e.name + " does not match the master index");
                failed = true;
                break;
            }
            if (!writeInPlace(target, body)) {
                log("cannot write " + target + ": " + strerror(errno));
                return kFailed;
            }
            log("updated " + e.name);
            ++changed;
        }
        if (failed)
            continue;
        // master.idx is written only after every selected file of this index either matched or was
        // replaced.
        if (!writeInPlace(o.installDir + "/master.idx", index)) {
            log("cannot write the master index: " + std::string(strerror(errno)));
            return kFailed;
        }
        // For example, changed = 3 logs "updated 3 files" and returns exit code 0.
        log(changed ? "updated " + std::to_string(changed) + " files" : "nothing to update");
        return changed ? kUpdated : kNothingNew;
    }
    log("no update server could be used");
    return kFailed;
}

}  // namespace

// When --log appears more than once, each file is opened and g_log keeps the last one that opened
// successfully.
int main(int argc, char** argv) {
    // The log is opened first, so that even a bad command line is reported in it.
    // The log is private to its owner and never written through a link planted at its name.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--log=", 6) == 0) {
            // Mode 0600 applies only when the file is created; an existing log keeps its mode.
            // O_APPEND places every record at the end of the file.
            const int fd = open(argv[i] + 6, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            // If fdopen fails, the descriptor is closed and g_log stays as it was, so logging
            // falls back to an earlier log or to stderr.
            if (fd >= 0 && !(g_log = fdopen(fd, "a")))
                close(fd);
        }
    Options o;
    std::string error;
    bool ok = parse(argc, argv, o, error);
    if (!ok) {
        log("qvupdate: " + error);
        return kFailed;
    }
    // libcurl's global state is set up once, before fetch creates any easy handle, and released
    // after run returns.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = run(o);
    curl_global_cleanup();
    if (g_log)
        fclose(g_log);
    return result;
}
