// Quarantine index files: any bytes are read without harm; an entry that reads whole
// and is written again reads back to the same record, and its text form gives the
// same record too.
#include <string>

#include "fuzz_support.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/quarantine_file.h"

namespace {

bool same(const QuaFile& a, const QuaFile& b) {
    return a.dstfile == b.dstfile && a.srcfile == b.srcfile && a.hash == b.hash && a.onreboot == b.onreboot &&
           a.ctime == b.ctime && a.mtime == b.mtime && a.size == b.size && a.malwarename == b.malwarename &&
           a.message == b.message && a.engineInfos.engine_ver == b.engineInfos.engine_ver &&
           a.engineInfos.ave_ver == b.engineInfos.ave_ver && a.engineInfos.vdf_ver == b.engineInfos.vdf_ver &&
           a.engineInfos.apc_ver == b.engineInfos.apc_ver && a.created == b.created;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        __trace__.setTraceLevel(TRACE_NONE);
        return true;
    }();
    (void)quiet;
    const std::string path = fuzzsupport::writeScratch("entry.dat", data, size);
    QuaFile record;
    const unsigned int result = readQuaFile(S2WS(path), record);
    if (result != 0 && result != 1 && result != 0xFFFFFFFFu)
        fuzzsupport::fail("reading an index gave an unknown result");
    record.toStringJSON();
    record.toString(true);

    if (result == 0) {
        // Written again (beside the scratch file, whatever it names) and read back.
        record.dstfile = S2WS(fuzzsupport::scratchFolder() + "/copy");
        if (record.write() == 0) {
            // An index under 100 bytes is refused as such; it is not read back.
            const bool readable = WS2S(record.toString(false)).size() >= 100;
            QuaFile back;
            if (readable && (readQuaFile(record.dstfile + L".dat", back) != 0 || !same(record, back)))
                fuzzsupport::fail("a written index does not read back to the same record");
            QuaFile parsed;
            if (!parsed.fromString(record.toString(false)) || !same(record, parsed))
                fuzzsupport::fail("the text form does not give back the same record");
        }
    }

    QuaFile text;
    text.fromString(S2WS(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
