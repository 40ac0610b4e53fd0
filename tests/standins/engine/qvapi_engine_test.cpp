// The stand-in engine seen from outside: the staged qvapi.dll is loaded by path and
// driven through its entries, as the service does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kitbase/platform/roots.h"
#include "scanwarden/qvapi_interface.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The standard antivirus test string, which the engine's signatures report as
// Eicar-Test-Signature.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Converts one character at a time with no UTF-8 handling; narrow below keeps only the low byte of
// each wide character.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
std::string narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

// The entries, looked up by name from the staged library.
struct Api {
    // Stays null if the library fails to load; each entry pointer stays null if dlsym does not
    // find its name.
    void* handle = nullptr;
// Declares a null-initialised member of the function-pointer type name##_t from the interface
// header.
#define QV_ENTRY(name) name##_t name = nullptr;
    QV_ENTRY(QVAPI_initialize)
    QV_ENTRY(QVAPI_uninitialize)
    QV_ENTRY(QVAPI_APC_initialize)
    QV_ENTRY(QVAPI_set_log_callback)
    QV_ENTRY(QVAPI_create_instance)
    QV_ENTRY(QVAPI_release_instance)
    QV_ENTRY(QVAPI_set_user_data)
    QV_ENTRY(QVAPI_get_user_data)
    QV_ENTRY(QVAPI_register_callback)
    QV_ENTRY(QVAPI_reload_engine_ex)
    QV_ENTRY(QVAPI_get)
    QV_ENTRY(QVAPI_set)
    QV_ENTRY(QVAPI_global_set)
    QV_ENTRY(QVAPI_scan)
    QV_ENTRY(QVAPI_OA_initialize)
    QV_ENTRY(QVAPI_OA_uninitialize)
    QV_ENTRY(QVAPI_OA_create_instances)
    QV_ENTRY(QVAPI_OA_start_scan)
    QV_ENTRY(QVAPI_OA_stop_scan)
    QV_ENTRY(QVAPI_extract_malware_names)
    QV_ENTRY(QVAPI_OA_inject_access)
#undef QV_ENTRY
};

std::string scannerFolder() {
    return kitbase::executableFolder() + "/Scanner";
}

// Loads the library once, on first use, from the executable's Scanner folder. RTLD_NOW resolves
// every symbol at load and RTLD_LOCAL keeps them private. SetUp asserts on handle, so tests stop
// when the load fails.
Api& api() {
    static Api a = [] {
        Api out;
        out.handle = dlopen((scannerFolder() + "/qvapi.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!out.handle)
            return out;
// The stringised entry name is the symbol that dlsym looks up.
#define QV_LOOKUP(name) out.name = reinterpret_cast<name##_t>(dlsym(out.handle, #name));
        QV_LOOKUP(QVAPI_initialize)
        QV_LOOKUP(QVAPI_uninitialize)
        QV_LOOKUP(QVAPI_APC_initialize)
        QV_LOOKUP(QVAPI_set_log_callback)
        QV_LOOKUP(QVAPI_create_instance)
        QV_LOOKUP(QVAPI_release_instance)
        QV_LOOKUP(QVAPI_set_user_data)
        QV_LOOKUP(QVAPI_get_user_data)
        QV_LOOKUP(QVAPI_register_callback)
        QV_LOOKUP(QVAPI_reload_engine_ex)
        QV_LOOKUP(QVAPI_get)
        QV_LOOKUP(QVAPI_set)
        QV_LOOKUP(QVAPI_global_set)
        QV_LOOKUP(QVAPI_scan)
        QV_LOOKUP(QVAPI_OA_initialize)
        QV_LOOKUP(QVAPI_OA_uninitialize)
        QV_LOOKUP(QVAPI_OA_create_instances)
        QV_LOOKUP(QVAPI_OA_start_scan)
        QV_LOOKUP(QVAPI_OA_stop_scan)
        QV_LOOKUP(QVAPI_extract_malware_names)
        QV_LOOKUP(QVAPI_OA_inject_access)
#undef QV_LOOKUP
        return out;
    }();
    return a;
}

// What the callbacks saw, in order.
struct Event {
    uint32_t type;
    int32_t answer;  // type 0: scan answer; type 10: stage
    // Archive depth for prescan, archive-open and file-status events; 0 for the other types.
    uint32_t level;
    std::string path;
    std::string malware;
    // Tests compare this with the calling thread for direct scans and between events for on-access
    // workers.
    std::thread::id thread;
    QVAPI_INSTANCE instance;
    void* userData;
};

// A single global shared by every test and by the callbacks, which can run on engine worker
// threads. events and changeOnPrescan are read and written only under lock.
struct Recorder {
    std::mutex lock;
    std::vector<Event> events;
    std::atomic<int> verdictDelayMs{0};
    std::string changeOnPrescan;  // a file cut to one byte when its scan starts (once); under `lock`
    std::set<QVAPI_INSTANCE> created, destroyed;
    // Moves the events out under the lock; tests call it both to start from an empty record and to
    // read what one step produced.
    std::vector<Event> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::move(events);
    }
    // Copies the matching events without removing any, so counts keep growing across calls, which
    // the kernel test relies on.
    std::vector<Event> ofType(uint32_t type) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.type == type)
                out.push_back(e);
        return out;
    }
};
Recorder recorder;

// Records every callback registered through this file and answers the on-access verdict.
// Type-specific fields are copied out of type_data during the call, and wide paths are narrowed.
int32_t onEvent(QVAPI_CALLBACK_DATA* data) {
    Event e{data->type, 0, 0, {}, {}, std::this_thread::get_id(), data->instance, data->user_data};
    switch (data->type) {
        case QVAPI_CALLBACK_PRESCAN: {
            auto* d = static_cast<QVAPI_PRESCAN_DATA*>(data->type_data);
            e.path = narrow(d->path), e.level = d->archive_level;
            break;
        }
        case QVAPI_CALLBACK_ARCHIVE_OPEN: {
            auto* d = static_cast<QVAPI_ARCHIVE_OPEN_DATA*>(data->type_data);
            e.path = narrow(d->path), e.level = d->archive_level;
            break;
        }
        case QVAPI_CALLBACK_REPORT_FILE_STATUS: {
            auto* d = static_cast<QVAPI_FILE_STATUS_DATA*>(data->type_data);
            e.path = narrow(d->filename), e.level = d->archive_level, e.answer = d->scan_answer;
            if (d->malware_name)
                e.malware = narrow(d->malware_name);
            break;
        }
        case QVAPI_CALLBACK_REPORT_ERROR: {
            auto* d = static_cast<QVAPI_ERROR_DATA*>(data->type_data);
            e.path = narrow(d->filename), e.answer = d->code;
            break;
        }
        case QVAPI_CALLBACK_APC_SCAN: {
            auto* d = static_cast<QVAPI_APC_SCAN_DATA*>(data->type_data);
            e.path = narrow(d->path), e.answer = static_cast<int32_t>(d->stage);
            break;
        }
        case QVAPI_CALLBACK_OA_FILE_STATUS: {
            auto* d = static_cast<QVAPI_OA_FILE_STATUS_DATA*>(data->type_data);
            e.path = narrow(d->path);
            break;
        }
    }
    // The verdict looks only at events recorded earlier, under the same lock: a type 0 answer of 1
    // or 2 for the same path and instance. The closing answer 4 never counts.
    bool detected = false;
    {
        std::lock_guard<std::mutex> g(recorder.lock);
        if (data->type == QVAPI_CALLBACK_OA_FILE_STATUS) {
            // Deny when this file had a detection on this instance.
            for (auto& prior : recorder.events)
                if (prior.type == 0 && (prior.answer == 1 || prior.answer == 2) && prior.path == e.path &&
                    prior.instance == data->instance)
                    detected = true;
        }
        recorder.events.push_back(e);
        // Clearing changeOnPrescan when the path matches means the file is cut to one byte only on
        // its first prescan, just before the engine reads it.
        if (data->type == QVAPI_CALLBACK_PRESCAN && !e.path.empty() && e.path == recorder.changeOnPrescan) {
            recorder.changeOnPrescan.clear();
            EXPECT_EQ(truncate(e.path.c_str(), 1), 0);
        }
    }
    // The delay runs after the lock is released, so a slow verdict does not block other workers
    // from recording.
    if (data->type == QVAPI_CALLBACK_OA_FILE_STATUS) {
        if (int ms = recorder.verdictDelayMs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return detected ? QVAPI_OA_DENY : QVAPI_OA_ALLOW;
    }
    return 0;
}

// A callback that calls back into the engine while a scan runs.
int32_t onReentrantPrescan(QVAPI_CALLBACK_DATA* data) {
    void* user = nullptr;
    // Reads user data, sets an instance option and a global option, and adds a registration from
    // inside a running scan; the scan must still finish with its usual events.
    api().QVAPI_get_user_data(data->instance, &user);
    api().QVAPI_set(data->instance, QVAPI_OPTION_SCAN_TIMEOUT, L"30");
    api().QVAPI_global_set(QVAPI_GLOBAL_OA_SCAN_TIMEOUT, L"20");
    api().QVAPI_register_callback(data->instance, QVAPI_CALLBACK_REPORT_ERROR, &onEvent);
    return onEvent(data);
}

void registerAll(QVAPI_INSTANCE instance) {
    // 0, 3, 4, 5, 9 and 10 are file status, error, prescan, archive open, on-access verdict and
    // cloud stage, as the expected sequences in the tests show.
    for (uint32_t type : {0u, 3u, 4u, 5u, 9u, 10u})
        api().QVAPI_register_callback(instance, type, &onEvent);
}

// Runs once for each on-access worker instance. It stores the instance as its own user data, which
// the on-access tests check, registers every callback and turns archive scanning off; the result
// of that last set is returned.
int32_t onCreated(QVAPI_INSTANCE instance) {
    {
        std::lock_guard<std::mutex> g(recorder.lock);
        recorder.created.insert(instance);
    }
    api().QVAPI_set_user_data(instance, instance);
    registerAll(instance);
    return api().QVAPI_set(instance, QVAPI_OPTION_ARCHIVE_SCAN, L"0");
}

// Collected so the test can check that uninitialising destroys every instance that was created.
int32_t onDestroyed(QVAPI_INSTANCE instance) {
    std::lock_guard<std::mutex> g(recorder.lock);
    recorder.destroyed.insert(instance);
    return 0;
}

int32_t printLog(int32_t level, const wchar_t* message, void*) {
    fprintf(stderr, "engine log %d: %ls\n", level, message);
    return 0;
}

// Stores only folder.c_str(), so callers keep the wstring alive in a local for as long as the
// record is used.
QVAPI_GLOBAL_INIT initRecord(const std::wstring& folder) {
    return QVAPI_GLOBAL_INIT{5, 5, 12033, folder.c_str(), folder.c_str(), 0, 0};
}

// Negative window bits produce raw deflate with no zlib header, as ZIP members need. The output is
// sized by deflateBound, so one Z_FINISH call packs all the input, and total_out gives the packed
// size.
std::string rawDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ZIP archive with deflated members (so their content is not in the archive's bytes).
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& members) {
    // ZIP stores its fields little-endian; le32 writes the low half first.
    auto le16 = [](std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); };
    auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); };
    std::string body, dir;
    for (const auto& [name, data] : members) {
        // The CRC covers the unpacked data, as the ZIP headers require.
        uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        uint32_t offset = static_cast<uint32_t>(body.size());
        std::string packed = rawDeflate(data);
        // Local header: signature, version 20, no flags, method 8 (deflate), zero time and date,
        // CRC, packed and full sizes, name length, and no extra field.
        le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 8), le32(body, 0);
        le32(body, crc), le32(body, uint32_t(packed.size())), le32(body, uint32_t(data.size()));
        le16(body, uint16_t(name.size())), le16(body, 0);
        body += name + packed;
        // Central entry: version made by, version needed, flags, method, time and date, CRC and
        // sizes, then name, extra and comment lengths, disk, internal and external attributes, and
        // the offset of the local header.
        le32(dir, 0x02014b50), le16(dir, 20), le16(dir, 20), le16(dir, 0), le16(dir, 8), le32(dir, 0);
        le32(dir, crc), le32(dir, uint32_t(packed.size())), le32(dir, uint32_t(data.size()));
        le16(dir, uint16_t(name.size())), le16(dir, 0), le16(dir, 0), le16(dir, 0), le16(dir, 0);
        le32(dir, 0), le32(dir, offset);
        dir += name;
    }
    std::string out = body + dir;
    // End record: disk numbers, the entry count on this disk and in total, the directory size, and
    // the directory offset, which equals the body size because the directory follows the members.
    le32(out, 0x06054b50), le16(out, 0), le16(out, 0), le16(out, uint16_t(members.size()));
    le16(out, uint16_t(members.size())), le32(out, uint32_t(dir.size())), le32(out, uint32_t(body.size()));
    le16(out, 0);
    return out;
}

// Each test gets fresh engine and file folders holding copies of the engine files, and a cleared
// recorder. TearDown releases any instance and uninitialises, so no engine state carries over into
// the next test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api().handle, nullptr) << dlerror();
        recorder.take();
        recorder.created.clear();
        recorder.destroyed.clear();
        recorder.verdictDelayMs = 0;
        recorder.changeOnPrescan.clear();
        engineFolder = makeTempDir("engine");
        for (const char* f : {"qvcore.dat", "qvdefs.vdf"})
            fs::copy_file(scannerFolder() + "/engine/" + f, engineFolder + "/" + f);
        files = makeTempDir("files");
        // On access, only the test's own files are watched.
        writeFile(engineFolder + "/qvoa.conf", "watch " + files + "\n");
    }
    void TearDown() override {
        if (instance)
            api().QVAPI_release_instance(&instance);
        api().QVAPI_uninitialize();
    }
    void initialize() {
        std::wstring folder = wide(engineFolder);
        auto record = initRecord(folder);
        ASSERT_EQ(api().QVAPI_initialize(&record), 0);
        QVAPI_INSTANCE_INIT init{};
        // The scans in these tests all run on this one instance, from the test thread.
        ASSERT_EQ(api().QVAPI_create_instance(&init, &instance), 0);
        registerAll(instance);
    }
    std::string file(const std::string& name, const std::string& content) {
        std::string path = files + "/" + name;
        writeFile(path, content);
        return path;
    }
    // "type[:answer]" per event, e.g. "4 0:1 0:4".
    static std::string sequence(const std::vector<Event>& events) {
        std::string out;
        for (const auto& e : events) {
            if (!out.empty())
                out += ' ';
            out += std::to_string(e.type);
            // Only file status, error and cloud-stage events carry an answer worth printing.
            if (e.type == 0 || e.type == 3 || e.type == 10)
                out += ":" + std::to_string(e.answer);
        }
        return out;
    }
    std::string engineFolder, files;
    QVAPI_INSTANCE instance = nullptr;
};

TEST_F(EngineTest, ScansReportInTheOrderCallersRelyOn) {
    initialize();
    // inside.bin places the test string 30 bytes before the 131072 mark, so it straddles the
    // read-block boundary.
    std::string big(300 * 1024, 'a');
    struct Case {
        std::string name, content, expected, malware;
    } cases[] = {
        {"clean.txt", "just some text", "4 0:4", ""},
        {"eicar.com", kEicar, "4 0:1 0:4", "Eicar-Test-Signature"},
        // Across the boundary between two read blocks.
        {"inside.bin", big.substr(0, 131072 - 30) + kEicar + big, "4 0:1 0:4", "Eicar-Test-Signature"},
        {"empty.txt", "", "4 0:4", ""},
        {"archive.zip", makeZip({{"readme.txt", "hello"}, {"eicar.com", kEicar}}), "4 5 4 4 0:1 0:4",
         "Eicar-Test-Signature"},
    };
    // A detection reports answer 1 with the malware name and is followed by the closing 4; the
    // last event always names the scanned file itself.
    for (const auto& c : cases) {
        std::string path = file(c.name, c.content);
        EXPECT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0) << c.name;
        auto events = recorder.take();
        EXPECT_EQ(sequence(events), c.expected) << c.name;
        std::string malware;
        for (auto& e : events) {
            if (!e.malware.empty())
                malware = e.malware;
            // Direct scans run every callback on the caller's thread and instance.
            EXPECT_EQ(e.thread, std::this_thread::get_id());
            EXPECT_EQ(e.instance, instance);
        }
        EXPECT_EQ(malware, c.malware) << c.name;
        EXPECT_EQ(events.back().path, path) << c.name;
    }
}

// Detections inside an archive name the member below the archive's path, at level 1; the closing
// answer belongs to the archive.
TEST_F(EngineTest, ArchiveMembersAreReportedByTheirInnerName) {
    initialize();
    std::string path = file("a.zip", makeZip({{"x/eicar.com", kEicar}}));
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    auto detections = recorder.ofType(0);
    ASSERT_EQ(detections.size(), 2u);
    EXPECT_EQ(detections[0].path, path + "/x/eicar.com");
    EXPECT_EQ(detections[0].level, 1u);
    // With archive scanning off the archive is one plain file, and a clean verdict
    // reached so does not count for a scan that opens archives.
    recorder.take();
    ASSERT_EQ(api().QVAPI_set(instance, QVAPI_OPTION_ARCHIVE_SCAN, L"0"), 0);
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:4");
    ASSERT_EQ(api().QVAPI_set(instance, QVAPI_OPTION_ARCHIVE_SCAN, L"1"), 0);
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    // With archive scanning back on, the same unchanged archive is opened again instead of being
    // answered from the earlier clean result.
    EXPECT_EQ(sequence(recorder.take()), "4 5 4 0:1 0:4");
}

// 200 directory entries that all point at one deflated member of 64 MiB of zeros, then
// a real member with the test signature: unpacked naively, the decoys outlast any scan
// time-out and the real member is never reached.
std::string makeOverlappingZip() {
    auto le16 = [](std::string& s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); };
    auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); };
    auto local = [&](std::string& body, const std::string& name, const std::string& data, uint32_t crc) {
        std::string packed = rawDeflate(data);
        le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 8), le32(body, 0);
        le32(body, crc), le32(body, uint32_t(packed.size())), le32(body, uint32_t(data.size()));
        le16(body, uint16_t(name.size())), le16(body, 0);
        body += name + packed;
        return uint32_t(packed.size());
    };
    auto central = [&](std::string& dir, const std::string& name, uint32_t crc, uint32_t packed,
                       uint32_t size, uint32_t offset) {
        le32(dir, 0x02014b50), le16(dir, 20), le16(dir, 20), le16(dir, 0), le16(dir, 8), le32(dir, 0);
        le32(dir, crc), le32(dir, packed), le32(dir, size);
        le16(dir, uint16_t(name.size())), le16(dir, 0), le16(dir, 0), le16(dir, 0), le16(dir, 0);
        le32(dir, 0), le32(dir, offset);
        dir += name;
    };
    // 64 << 20 bytes is 64 MiB of zeros, which deflates to a small member, so the archive stays
    // small while each decoy entry promises 64 MiB.
    std::string zeros(64u << 20, '\0');
    uint32_t zerosCrc =
        crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    std::string body, dir;
    uint32_t zerosPacked = local(body, "z", zeros, zerosCrc);
    uint32_t realOffset = uint32_t(body.size());
    uint32_t eicarCrc =
        crc32(0, reinterpret_cast<const Bytef*>(kEicar.data()), static_cast<uInt>(kEicar.size()));
    uint32_t realPacked = local(body, "real.com", kEicar, eicarCrc);
    // All 200 decoy entries point at offset 0; the 201st, the real one, points just past the zeros
    // member.
    for (int i = 0; i < 200; ++i)
        central(dir, "z", zerosCrc, zerosPacked, uint32_t(zeros.size()), 0);
    central(dir, "real.com", eicarCrc, realPacked, uint32_t(kEicar.size()), realOffset);
    std::string out = body + dir;
    // The count of 201 entries appears twice: once for this disk and once in total.
    le32(out, 0x06054b50), le16(out, 0), le16(out, 0), le16(out, 201), le16(out, 201);
    le32(out, uint32_t(dir.size())), le32(out, uint32_t(body.size())), le16(out, 0);
    return out;
}

TEST_F(EngineTest, ArchivesWithOverlappingMembersAreReportedAtOnce) {
    initialize();
    std::string path = file("decoys.zip", makeOverlappingZip());
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    // Finishing in under a second shows the overlap was reported without unpacking each decoy.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    auto events = recorder.take();
    // Prescan, then answer 2 for the archive itself, named Archive.OverlappingMembers, with no
    // archive-open event, then the closing 4.
    EXPECT_EQ(sequence(events), "4 0:2 0:4");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1].path, path);
    EXPECT_EQ(events[1].malware, "Archive.OverlappingMembers");
    // Not remembered as clean: the same archive is reported again.
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:2 0:4");
}

TEST_F(EngineTest, CloudStepsOnlyWhileTheCloudLayerIsOn) {
    initialize();
    // An ELF header start followed by zeros; with the cloud layer off, its scan has no stage
    // events.
    std::string program = file("tool", std::string("\x7f"
                                                   "ELF",
                                                   4) +
                                           std::string(100, '\0'));
    ASSERT_EQ(api().QVAPI_scan(instance, wide(program).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:4");
    std::wstring tmp = wide(files);
    QVAPI_APC_INIT apc{tmp.c_str(), tmp.c_str(), tmp.c_str(), 2, 52428800, 1, tmp.c_str(), 5, 300, nullptr};
    ASSERT_EQ(api().QVAPI_APC_initialize(&apc), 0);
    std::string other = file("tool2", std::string("\x7f"
                                                  "ELF",
                                                  4) +
                                          std::string(200, '\0'));
    ASSERT_EQ(api().QVAPI_scan(instance, wide(other).c_str()), 0);
    // Once APC is initialised, stages 0 to 3 come between the prescan and the closing answer.
    EXPECT_EQ(sequence(recorder.take()), "4 10:0 10:1 10:2 10:3 0:4");
}

TEST_F(EngineTest, ErrorsAreReportedAndReturned) {
    initialize();
    std::string missing = files + "/missing.txt";
    EXPECT_EQ(api().QVAPI_scan(instance, wide(missing).c_str()), QVAPI_E_OPEN);
    // A missing file gives a prescan, then an error event with code 33, and the scan returns
    // QVAPI_E_OPEN.
    EXPECT_EQ(sequence(recorder.take()), "4 3:33");
    EXPECT_EQ(api().QVAPI_scan(instance, L"relative/path"), QVAPI_E_NOT_ABSOLUTE);
    EXPECT_EQ(api().QVAPI_scan(instance, wide(files).c_str()), QVAPI_E_OPEN);  // a folder
}

TEST_F(EngineTest, AnyWriteMakesACleanFileScanAgain) {
    initialize();
    // The clean content has exactly the test string's length, so the later write leaves the size
    // unchanged.
    std::string path = file("same-size.txt", std::string(kEicar.size(), 'x'));
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    // Both scans of the unchanged clean file report a prescan and a closing 4.
    EXPECT_EQ(sequence(recorder.take()), "4 0:4 4 0:4");
    writeFile(path, kEicar);  // same size, within the same second
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:1 0:4");
}

TEST_F(EngineTest, ReloadReplacesTheSignatures) {
    initialize();
    std::string path = file("marker.bin", "xx MARKER-0123456789 yy");
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:4");
    std::string next = makeTempDir("next");
    fs::copy_file(engineFolder + "/qvcore.dat", next + "/qvcore.dat");
    // The new definitions hold one pattern of type suspicious and end with its count of 1; after
    // the reload, the marker file answers 2.
    writeFile(next + "/qvdefs.vdf",
              "QVDF 1\nversion 8.20.2.0\ndate 2024-07-01\n"
              "pattern Test.Marker test suspicious 4d41524b45522d30313233343536373839\nend 1\n");
    std::wstring folder = wide(next);
    auto record = initRecord(folder);
    ASSERT_EQ(api().QVAPI_reload_engine_ex(&record), 0);
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:2 0:4");
    // A damaged signature file is refused and the signatures in use stay.
    writeFile(next + "/qvdefs.vdf", std::string("QVDF 1\n\v", 8));
    EXPECT_EQ(api().QVAPI_reload_engine_ex(&record), QVAPI_E_VDF_READ);
    std::string again = file("marker2.bin", "xx MARKER-0123456789 zz");
    ASSERT_EQ(api().QVAPI_scan(instance, wide(again).c_str()), 0);
    // marker2.bin has never been scanned, so answer 2 comes from the signatures still in force,
    // not from an earlier result.
    EXPECT_EQ(sequence(recorder.take()), "4 0:2 0:4");
}

// Each case builds its own folder, with or without the engine file and a main.vdf, and checks the
// code QVAPI_initialize returns. The cases show that the end count must be present and match, a
// two-byte pattern is refused, and a line with only a vertical tab or form feed counts as damage.
TEST_F(EngineTest, MissingOrDamagedFilesGiveTheEngineCodes) {
    struct Case {
        const char* name;
        bool core;
        std::string vdf;
        int32_t expected;
    } cases[] = {
        {"no engine file", false, "", QVAPI_E_ENGINE_NOT_FOUND},
        {"no signature file", true, "", QVAPI_E_VDF_NOT_FOUND},
        {"cut short", true, "QVDF 1\nversion 1.0.0.0\npattern A b malware 41424344\n", QVAPI_E_VDF_READ},
        {"count wrong", true, "QVDF 1\nversion 1.0.0.0\npattern A b malware 41424344\nend 2\n",
         QVAPI_E_VDF_READ},
        {"short pattern", true, "QVDF 1\nversion 1.0.0.0\npattern A b malware 4142\nend 1\n",
         QVAPI_E_VDF_READ},
        {"vertical tab line", true, std::string("QVDF 1\n\v", 8), QVAPI_E_VDF_READ},
        {"form feed line", true, "QVDF 1\nversion 1.0.0.0\n\f\npattern A b malware 41424344\nend 1\n",
         QVAPI_E_VDF_READ},
        {"good", true, "QVDF 1\nversion 1.0.0.0\npattern A b malware 41424344\nend 1\n", 0},
    };
    for (const auto& c : cases) {
        std::string folder = makeTempDir("case");
        if (c.core)
            fs::copy_file(engineFolder + "/qvcore.dat", folder + "/qvcore.dat");
        // An empty vdf string means no signature file is written at all.
        if (!c.vdf.empty())
            writeFile(folder + "/main.vdf", c.vdf);
        std::wstring w = wide(folder);
        auto record = initRecord(w);
        EXPECT_EQ(api().QVAPI_initialize(&record), c.expected) << c.name;
        // Uninitialises after every case, including failed ones, so the next case starts from
        // scratch.
        api().QVAPI_uninitialize();
    }
}

TEST_F(EngineTest, VersionItems) {
    initialize();
    struct Case {
        uint32_t item;
        std::wstring expected;
    } cases[] = {{2001, L"1.0.4.2"}, {2002, L"8.20.1.0"}, {2005, L"2"}, {2017, L"2024-06-03"}};
    // Each item's text comes from the engine files copied in SetUp.
    for (const auto& c : cases) {
        wchar_t buffer[256] = {};
        uint32_t length = 255;
        ASSERT_EQ(api().QVAPI_get(instance, c.item, buffer, &length), 0) << c.item;
        EXPECT_EQ(std::wstring(buffer), c.expected);
    }
    wchar_t small[4] = {};
    // Only 3 characters of room are given for a 7-character version text, so the call returns
    // QVAPI_E_BUFFER_TOO_SMALL.
    uint32_t length = 3;
    EXPECT_EQ(api().QVAPI_get(instance, 2001, small, &length), QVAPI_E_BUFFER_TOO_SMALL);
    length = 255;
    wchar_t buffer[256] = {};
    // 2003 lies between accepted items but is still refused as an unknown item.
    EXPECT_EQ(api().QVAPI_get(instance, 2003, buffer, &length), QVAPI_E_INVALID_OPTION);
}

TEST_F(EngineTest, MalwareNameFiles) {
    initialize();
    std::string tmp = makeTempDir("tmp");
    // A link planted at the temporary name is removed, not written through.
    std::string victim = makeTempDir("victim") + "/file";
    writeFile(victim, "untouched");
    symlink(victim.c_str(), (tmp + "/AV-malware-names-8.20.1.0.txt.part").c_str());
    ASSERT_EQ(api().QVAPI_extract_malware_names(wide(tmp).c_str()), 0);
    EXPECT_EQ(readFile(tmp + "/AV-malware-names-8.20.1.0.txt"), "Eicar-Test-Signature\n");
    // Only the final list remains: the link at the .part name is gone and no temporary file is
    // left.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(victim), "untouched");
}

// Bad values give QVAPI_E_INVALID_PARAMETER, known but unsupported options give
// QVAPI_E_NOT_SUPPORTED, and unknown ids give QVAPI_E_INVALID_OPTION, both per instance and
// globally.
TEST_F(EngineTest, Options) {
    initialize();
    struct Case {
        bool global;
        uint32_t id;
        const wchar_t* value;
        int32_t expected;
    } cases[] = {
        {false, QVAPI_OPTION_SCAN_TIMEOUT, L"30", 0},
        {false, QVAPI_OPTION_SCAN_MODE, L"SMART", 0},
        {false, QVAPI_OPTION_SCAN_MODE, L"EXTLIST", 0},
        {false, QVAPI_OPTION_SCAN_MODE, L"sometimes", QVAPI_E_INVALID_PARAMETER},
        {false, QVAPI_OPTION_ARCHIVE_SCAN, L"1", 0},
        {false, QVAPI_OPTION_ARCHIVE_SCAN, L"yes", QVAPI_E_INVALID_PARAMETER},
        {false, QVAPI_OPTION_APC_SCAN_TIMEOUT, L"20", 0},
        {false, QVAPI_OPTION_MAILBOX_SCAN, L"1", QVAPI_E_NOT_SUPPORTED},
        {false, QVAPI_OPTION_MIME_SCAN, L"1", QVAPI_E_NOT_SUPPORTED},
        {false, QVAPI_OPTION_HEURISTIC_LEVEL, L"2", QVAPI_E_NOT_SUPPORTED},
        {false, 9999, L"1", QVAPI_E_INVALID_OPTION},
        {true, QVAPI_GLOBAL_OA_EXTENSION_LIST, L".exe;.com", 0},
        {true, QVAPI_GLOBAL_OA_SCAN_TIMEOUT, L"abc", QVAPI_E_INVALID_PARAMETER},
        {true, QVAPI_GLOBAL_PROXY, L"proxy:8080", 0},
        {true, 5555, L"1", QVAPI_E_INVALID_OPTION},
    };
    for (const auto& c : cases) {
        int32_t r =
            c.global ? api().QVAPI_global_set(c.id, c.value) : api().QVAPI_set(instance, c.id, c.value);
        EXPECT_EQ(r, c.expected) << c.id << " " << narrow(c.value);
    }
    // EXTLIST: only files with a listed extension are read.
    ASSERT_EQ(api().QVAPI_set(instance, QVAPI_OPTION_SCAN_MODE, L"EXTLIST"), 0);
    recorder.take();
    api().QVAPI_scan(instance, wide(file("eicar.txt", kEicar)).c_str());
    api().QVAPI_scan(instance, wide(file("eicar.COM", kEicar)).c_str());
    // eicar.txt gets only a prescan and no answer; eicar.COM is read and detected.
    EXPECT_EQ(sequence(recorder.take()), "4 4 0:1 0:4");
}

TEST_F(EngineTest, CallbacksMayCallBackIntoTheEngine) {
    initialize();
    // Replaces onEvent for prescan on this instance only, so the re-entrant calls happen during
    // the scan.
    api().QVAPI_register_callback(instance, QVAPI_CALLBACK_PRESCAN, &onReentrantPrescan);
    std::string path = file("eicar.com", kEicar);
    ASSERT_EQ(api().QVAPI_scan(instance, wide(path).c_str()), 0);
    EXPECT_EQ(sequence(recorder.take()), "4 0:1 0:4");
}

class OnAccessTest : public EngineTest {
protected:
    // The order matters: initialise the engine, then on-access with the worker count, create the
    // worker instances through onCreated, then start. A second start returns
    // QVAPI_E_ALREADY_RUNNING.
    void startOnAccess(uint32_t threads = 3) {
        std::wstring folder = wide(engineFolder);
        auto record = initRecord(folder);
        ASSERT_EQ(api().QVAPI_initialize(&record), 0);
        QVAPI_OA_INIT oa{threads, 0};
        ASSERT_EQ(api().QVAPI_OA_initialize(&oa), 0);
        ASSERT_EQ(api().QVAPI_OA_create_instances(&onCreated, &onDestroyed), 0);
        ASSERT_EQ(api().QVAPI_OA_start_scan(), 0);
        EXPECT_EQ(api().QVAPI_OA_start_scan(), QVAPI_E_ALREADY_RUNNING);
    }
    // Hands an open of path by pid straight to the on-access workers, without the kernel, and
    // returns the verdict through *verdict.
    int32_t inject(const std::string& path, int32_t pid, int32_t* verdict) {
        return api().QVAPI_OA_inject_access(wide(path).c_str(), pid, QVAPI_OA_ACCESS_OPEN, verdict);
    }
    // Pid 1 is never this test process, so its opens are scanned rather than allowed outright.
    static constexpr int32_t kOtherPid = 1;
};

TEST_F(OnAccessTest, OneVerdictPerFileOnTheWorkerThatScannedIt) {
    startOnAccess(3);
    // onCreated ran once for each requested worker.
    EXPECT_EQ(recorder.created.size(), 3u);
    int32_t verdict = -1;
    ASSERT_EQ(inject(file("clean.txt", "hello"), kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    ASSERT_EQ(inject(file("eicar.com", kEicar), kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_DENY);
    auto events = recorder.take();
    // Each injected open gives a prescan, the answers, then the verdict callback 9.
    EXPECT_EQ(sequence(events), "4 0:4 9 4 0:1 0:4 9");
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(recorder.created.count(events[i].instance));
        EXPECT_EQ(events[i].userData, events[i].instance);
        // The verdict comes on the thread and instance that scanned the file.
        if (events[i].type == 9) {
            EXPECT_EQ(events[i].thread, events[i - 1].thread);
            EXPECT_EQ(events[i].instance, events[i - 1].instance);
        }
    }
    // A file found clean is not scanned again while unchanged; a detection always is.
    ASSERT_EQ(inject(files + "/clean.txt", kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    ASSERT_EQ(inject(files + "/eicar.com", kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_DENY);
    // On the second round only the detected file shows events; the clean one is answered without a
    // scan.
    EXPECT_EQ(sequence(recorder.take()), "4 0:1 0:4 9");

    ASSERT_EQ(api().QVAPI_OA_stop_scan(), 0);
    // After stop, injecting returns QVAPI_E_NOT_INITIALIZED.
    EXPECT_EQ(inject(files + "/eicar.com", kOtherPid, &verdict), QVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(api().QVAPI_OA_uninitialize(), 0);
    // Uninitialising destroys exactly the set of instances that was created.
    EXPECT_EQ(recorder.destroyed, recorder.created);
}

TEST_F(OnAccessTest, OwnProcessAndExceptionsAreAllowedWithoutAScan) {
    startOnAccess();
    std::string eicar = file("eicar.com", kEicar);
    int32_t verdict = -1;
    // An open by this process itself is allowed with no scan and no events.
    ASSERT_EQ(inject(eicar, getpid(), &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    fs::create_directory(files + "/ex");
    fs::create_directory(files + "/exx");
    writeFile(files + "/ex/eicar.com", kEicar);
    writeFile(files + "/exx/eicar.com", kEicar);
    // Entries are separated by semicolons; the folder entry ends in a slash.
    ASSERT_EQ(
        api().QVAPI_global_set(QVAPI_GLOBAL_OA_EXCEPTED_FILES, wide("/nowhere;" + files + "/ex/").c_str()),
        0);
    ASSERT_EQ(inject(files + "/ex/eicar.com", kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    // A folder excludes what lies below it, not a sibling that shares its name's start.
    std::string sibling = files + "/exx";
    ASSERT_EQ(inject(sibling + "/eicar.com", kOtherPid, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_DENY);
    // Only the sibling's scan appears: the own-process and excepted-folder opens left no events.
    EXPECT_EQ(sequence(recorder.take()), "4 0:1 0:4 9");

    // An excepted program, by its name.
    pid_t child = fork();
    // The child waits in pause until it is killed, so its /proc exe link stays readable for the
    // lookup below.
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Only the file name of the child's program goes into the exception list, so processes are
    // matched by name.
    std::string exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").filename().string();
    ASSERT_EQ(api().QVAPI_global_set(QVAPI_GLOBAL_OA_EXCEPTED_PROCESSES, wide("other.exe;" + exe).c_str()),
              0);
    EXPECT_EQ(inject(sibling + "/eicar.com", child, &verdict), 0);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The excepted program's open produced no events at all.
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(OnAccessTest, ASlowVerdictAllowsOnTimeOut) {
    // The global time-out is set to 1 before the workers start; onEvent then holds each verdict
    // for 2500 ms.
    ASSERT_EQ(api().QVAPI_global_set(QVAPI_GLOBAL_OA_SCAN_TIMEOUT, L"1"), 0);
    startOnAccess();
    recorder.verdictDelayMs = 2500;
    int32_t verdict = -1;
    auto start = std::chrono::steady_clock::now();
    // The caller gives up after the one-second time-out, gets QVAPI_E_TIMEOUT and is allowed; the
    // 2300 ms bound shows it did not wait out the 2500 ms delay.
    EXPECT_EQ(inject(file("eicar.com", kEicar), kOtherPid, &verdict), QVAPI_E_TIMEOUT);
    EXPECT_EQ(verdict, QVAPI_OA_ALLOW);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2300));
    // Stopping waits for the late verdict; it is still called once.
    ASSERT_EQ(api().QVAPI_OA_stop_scan(), 0);
    // Stop returns only after the late verdict callback has run, and it ran exactly once.
    EXPECT_EQ(recorder.ofType(9).size(), 1u);
}

TEST_F(OnAccessTest, WorkersScanAtTheSameTime) {
    // Each verdict sleeps 300 ms, so the four opens finish under 1000 ms only if at least some of
    // them overlap.
    recorder.verdictDelayMs = 300;
    startOnAccess(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        std::string path = file("f" + std::to_string(i), "content " + std::to_string(i));
        threads.emplace_back([this, path] {
            int32_t verdict = -1;
            EXPECT_EQ(inject(path, kOtherPid, &verdict), 0);
        });
    }
    auto start = std::chrono::steady_clock::now();
    for (auto& t : threads)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    std::set<std::thread::id> workers;
    for (auto& e : recorder.ofType(9))
        workers.insert(e.thread);
    // Four distinct worker threads gave the verdicts.
    EXPECT_EQ(workers.size(), 4u);
}

// Real file opens through the kernel; needs the privilege to watch them.
TEST_F(OnAccessTest, KernelOpensAreScannedAndDenied) {
    // A trial fanotify_init shows whether the process may watch file opens; the descriptor is
    // closed at once.
    int probe = fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (probe < 0)
        GTEST_SKIP() << "no privilege to watch file opens";
    close(probe);
    api().QVAPI_set_log_callback(&printLog, QVAPI_LOG_DEBUG, nullptr);
    startOnAccess();
    std::string clean = file("clean.txt", "hello");
    std::string eicar = file("eicar.com", kEicar);
    std::string outside = makeTempDir("outside") + "/eicar.com";
    writeFile(outside, kEicar);
    // Opens by another process (this process itself is always allowed).
    auto openInChild = [](const std::string& path) {
        pid_t child = fork();
        if (child == 0) {
            int fd = open(path.c_str(), O_RDONLY);
            // Exit code 0 means the open succeeded, 1 means it was refused with EPERM, and 2 means
            // any other failure.
            _exit(fd >= 0 ? 0 : (errno == EPERM ? 1 : 2));
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(openInChild(clean), 0);
    EXPECT_EQ(openInChild(eicar), 1);
    // The outside file is not in the watched folder, so it opens without a scan and only two
    // verdicts are counted.
    EXPECT_EQ(openInChild(outside), 0);
    EXPECT_EQ(recorder.ofType(9).size(), 2u);
    EXPECT_EQ(openInChild(clean), 0);
    EXPECT_EQ(recorder.ofType(9).size(), 2u);  // known clean: not scanned again
    writeFile(clean, kEicar);                  // a write makes it new
    EXPECT_EQ(openInChild(clean), 1);
    EXPECT_EQ(recorder.ofType(9).size(), 3u);
    // A file that changes while it is scanned is not taken as known clean.
    std::string changing = file("changing.txt", "hello");
    {
        std::lock_guard<std::mutex> g(recorder.lock);
        // Set under the same lock that onEvent reads it with; the file is cut during its first
        // prescan.
        recorder.changeOnPrescan = changing;
    }
    // The first open sees the file change during its scan, so the result is not remembered; the
    // second open scans again and is remembered; the third is answered without a scan.
    EXPECT_EQ(openInChild(changing), 0);
    EXPECT_EQ(recorder.ofType(9).size(), 4u);
    EXPECT_EQ(openInChild(changing), 0);
    EXPECT_EQ(recorder.ofType(9).size(), 5u);
    EXPECT_EQ(openInChild(changing), 0);
    EXPECT_EQ(recorder.ofType(9).size(), 5u);  // unchanged since the last scan
    ASSERT_EQ(api().QVAPI_OA_stop_scan(), 0);
    // After stop, opens are no longer watched, so even the file holding the test string opens.
    EXPECT_EQ(openInChild(eicar), 0);
}

}  // namespace
