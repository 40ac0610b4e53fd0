// The scan record's operations: what each keeps and what it clears, and the dump.
#include "scanwarden/scan_record.h"

#include <gtest/gtest.h>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "support/test_root.h"

namespace {

// Every field gets a value other than its initial one, so each operation's effect on each field
// can be seen.
void fill(ScanRecord& r) {
    r.malwareCount = r.infectedCount = r.suspiciousCount = 2;
    r.status = 1;
    r.scanAnswer = 1;
    r.fileName = L"/d/in";
    r.rootFile = L"/d/root";
    r.malwareName = L"Eicar";
    r.malwareType = L"virus";
    r.message = L"msg";
    r.appFlags = L"flags";
    r.removable = 1;
    r.strict = r.info = r.warning = 1;
    r.filesSeen = r.filesScanned = r.folders = r.errors = 3;
    r.zone = 3;
    r.action = 2;
    r.onAccess = true;
    r.abort = true;
}

}  // namespace

TEST(ScanRecord, InitClearAndReset) {
    ScanRecord r;
    fill(r);
    Trace shared;
    r.trace = &shared;
    int instance = 0;
    // The instance only has to be non-null for the checks below; it points at a local int.
    r.instance = reinterpret_cast<QVAPI_INSTANCE>(&instance);

    // Counters, flags and strings are zeroed and zone is set to -1; on-access, abort, action,
    // trace and instance are left as they were.
    clearScanCounters(r);
    EXPECT_EQ(r.malwareCount + r.infectedCount + r.suspiciousCount + r.filesSeen + r.filesScanned +
                  r.folders + r.errors,
              0u);
    EXPECT_EQ(r.status + r.scanAnswer + r.removable + r.strict + r.info + r.warning, 0);
    EXPECT_TRUE(r.fileName.empty() && r.rootFile.empty() && r.malwareName.empty() && r.malwareType.empty() &&
                r.message.empty() && r.appFlags.empty());
    EXPECT_EQ(r.zone, -1);
    // Kept: on-access, abort, action, trace and instance.
    EXPECT_TRUE(r.onAccess);
    EXPECT_TRUE(r.abort);
    EXPECT_EQ(r.action, 2);
    EXPECT_EQ(r.trace, &shared);
    EXPECT_NE(r.instance, nullptr);

    // The full init also clears what the counter clear keeps: action goes to -1 and trace and
    // instance to null.
    initScanRecord(r);
    EXPECT_FALSE(r.onAccess || r.abort || r.ownsTrace);
    EXPECT_EQ(r.action, -1);
    EXPECT_EQ(r.zone, -1);
    EXPECT_EQ(r.trace, nullptr);
    EXPECT_EQ(r.instance, nullptr);
}

TEST(ScanRecord, ResetClosesAnOwnedTraceAndLetsASharedOneGo) {
    const std::string path = testsupport::makeTempDir("scan") + "/scan.log";
    ScanRecord owning;
    initScanRecord(owning);
    fill(owning);
    owning.trace = new Trace();
    owning.trace->_inittrace(S2WS(path), TRACE_INFO, false, false, false);
    // With ownsTrace set, the reset closes the trace and deletes it, then clears the record as
    // init does.
    owning.ownsTrace = true;
    resetScanRecord(owning);
    EXPECT_EQ(owning.trace, nullptr);
    EXPECT_FALSE(owning.ownsTrace);
    EXPECT_EQ(owning.action, -1);
    EXPECT_EQ(owning.malwareCount, 0u);
    EXPECT_TRUE(owning.malwareName.empty());
    EXPECT_FALSE(testsupport::readFile(path).empty());  // the closing line

    auto log = std::make_shared<Trace>();
    std::weak_ptr<Trace> watch = log;
    ScanRecord sharing;
    initScanRecord(sharing);
    // sharedTrace holds a reference, so after the local shared_ptr is reset the record is the only
    // owner.
    sharing.sharedTrace = log;
    sharing.trace = log.get();
    log.reset();
    EXPECT_FALSE(watch.expired());  // the record keeps the log alive
    // The reset drops that reference, so the log is destroyed and the weak pointer expires.
    resetScanRecord(sharing);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(sharing.trace, nullptr);
}

TEST(ScanRecord, DumpGoesToTheRecordsTraceWithConversionsIntact) {
    const std::string path = testsupport::makeTempDir("scan") + "/scan.log";
    Trace log;
    log._inittrace(S2WS(path), TRACE_DEBUG, false, false, false);
    ScanRecord r;
    initScanRecord(r);
    fill(r);
    // The "%n" and "%s" must show up literally in the dump and must not be treated as format
    // conversions.
    r.rootFile = L"/d/a%n%s";
    r.trace = &log;
    dumpScanAnswer(r);
    // The log is closed before the file is read, so the whole dump is in the file.
    log._closetrace(false);
    const std::string text = testsupport::readFile(path);
    EXPECT_NE(
        text.find("\troot file:</d/a%n%s>\nfilename </d/in>\nscan_answer <1>\nmalware_info->name <Eicar> "
                  "malware_info->type <virus> malware_info->message <msg> malware_info->app_flags <flags> "
                  "malware_info->removable <1> malware_info->strict <1>\nwarning <1> info <1>"),
        std::string::npos)
        << text;
}
