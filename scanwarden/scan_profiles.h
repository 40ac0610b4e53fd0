#pragma once
// The on-demand scan profiles: what each scan type covers is the scanner's business
// (directory_scanner.h); here are their numbers, display names and registry stamps.

// Scan types.
constexpr int SCAN_TYPE_QUICK = 0;
constexpr int SCAN_TYPE_WINDOWS = 1;
constexpr int SCAN_TYPE_WINPFILES = 2;
constexpr int SCAN_TYPE_CURRENTUSER = 3;
constexpr int SCAN_TYPE_ALLUSERS = 4;
constexpr int SCAN_TYPE_FULL = 5;
constexpr int SCAN_TYPE_CUSTOM = 6;
constexpr int SCAN_TYPE_FILE = 7;
constexpr int SCAN_TYPE_BOOT_DRIVE = 8;
// A scan built but not given a type yet.
constexpr int SCAN_TYPE_NONE = 9;

// The display name of a type ("SCAN QUICK" ... "SCAN BOOT DRIVE"); null for others.
const wchar_t* scanTypeName(int type);
// The registry value stamped when the profile has run ("LastQuickScan", ...); null
// for the single-file scan and unknown types.
const wchar_t* scanStampName(int type);
