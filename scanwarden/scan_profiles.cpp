/*
 * Maps a scan type number to its display name and registry stamp by indexing one table with the
 * type itself; types outside 0 to 8 give null.
 */
#include "scanwarden/scan_profiles.h"

namespace {

struct Profile {
    const wchar_t* name;
    const wchar_t* stamp;
};

// Rows must stay in SCAN_TYPE order, since the type is the index: kProfiles[7] is the single-file
// scan, which has no stamp.
constexpr Profile kProfiles[] = {
    {L"SCAN QUICK", L"LastQuickScan"},
    {L"SCAN WINDOWS", L"LastWindowsScan"},
    {L"SCAN WINPFILES", L"LastWinAndProgramFilesScan"},
    {L"SCAN CURRENTUSER", L"LastCUSerScan"},
    {L"SCAN ALLUSERS", L"LastAllUsersScan"},
    {L"SCAN FULL", L"LastFullScan"},
    {L"SCAN CUSTOM", L"LastCustomScan"},
    {L"SCAN FILE", nullptr},
    {L"SCAN BOOT DRIVE", L"LastBootdriveScan"},
};

bool known(int type) {
    return type >= SCAN_TYPE_QUICK && type <= SCAN_TYPE_BOOT_DRIVE;
}

}  // namespace

const wchar_t* scanTypeName(int type) {
    return known(type) ? kProfiles[type].name : nullptr;
}

const wchar_t* scanStampName(int type) {
    return known(type) ? kProfiles[type].stamp : nullptr;
}
