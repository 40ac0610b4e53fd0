/*
 * Holds the channel's vocabulary as constexpr data. The keyword and answer strings and the ordered
 * keyword array are plain constants. joinToken and widenSalt assemble the token and the wide salt
 * during compilation into NUL-terminated arrays. mytoken, SALT_A and SALT point into those arrays,
 * which as inline variables have one address shared by every translation unit.
 */
#pragma once
// The words of the local command channel: the command keywords, the answers, the
// keyword list, the channel token and the salt. Everything here is a compile-time
// constant, so other libraries may use it from their own static initialisers.
#include <array>
#include <cstddef>

// Commands.
inline constexpr const char* CMD_COMMIT = "COMMIT";
inline constexpr const char* CMD_DISABLE_OA = "DISABLEOA";
// ProtocolClient::setOA sends ENABLEOA or DISABLEOA as the whole command, with no argument.
inline constexpr const char* CMD_ENABLE_OA = "ENABLEOA";
inline constexpr const char* CMD_GETALERTS = "GETALERTS";
inline constexpr const char* CMD_GETALLINFOS = "GETALLINFOS";
inline constexpr const char* CMD_GETALLINFOS_JSON = "GETALLINFOS_JSON";
inline constexpr const char* CMD_GETBASICINFOS = "GETBASICINFOS";
inline constexpr const char* CMD_GETCFG = "GETCFG";
inline constexpr const char* CMD_GETCOMPNAME = "GETCOMPNAME";
inline constexpr const char* CMD_GETINFOS = "GETINFOS";
inline constexpr const char* CMD_GETIP = "GETIP";
inline constexpr const char* CMD_GETLASTALERT = "GETLASTALERT";
inline constexpr const char* CMD_GETLASTUPDATE = "GETLASTUPDATE";
inline constexpr const char* CMD_GETLOG = "GETLOG";
inline constexpr const char* CMD_GETLONGSTATS = "GETLONGSTATS";
inline constexpr const char* CMD_GETMAC = "GETMAC";
inline constexpr const char* CMD_GETMASCHINEID = "GETMASCHINEID";
inline constexpr const char* CMD_GETPASS = "GETPASS";
inline constexpr const char* CMD_GETQUAINFO = "GETQUAINFO";
inline constexpr const char* CMD_GETQUAINFO_JSON = "GETQUAINFO_JSON";
inline constexpr const char* CMD_GETQUALIST = "GETQUALIST";
inline constexpr const char* CMD_GETQUALIST_JSON = "GETQUALIST_JSON";
inline constexpr const char* CMD_GETQUICKQUAINFO = "GETQUICKQUAINFO";
inline constexpr const char* CMD_GETQUICKQUAINFO_JSON = "GETQUICKQUAINFO_JSON";
inline constexpr const char* CMD_GETSCANSTATUS = "GETSCANSTATUS";
inline constexpr const char* CMD_GETSTATS = "GETSTATS";
// The keyword text is GETOA, without the underscore in the constant's name.
inline constexpr const char* CMD_GET_OA = "GETOA";
inline constexpr const char* CMD_NOTIFY = "NOTIFY";
inline constexpr const char* CMD_PING = "PING";
// PONG is the answer ProtocolClient::ping compares against, and it is also the last entry of the
// keyword array.
inline constexpr const char* CMD_PONG = "PONG";
inline constexpr const char* CMD_QUADELETE = "QUADELETE";
inline constexpr const char* CMD_QUADELETEALL = "QUADELETEALL";
inline constexpr const char* CMD_QUARESCAN = "QUARESCAN";
inline constexpr const char* CMD_QUARESTORE = "QUARESTORE";
inline constexpr const char* CMD_RESETDETECTIONS = "RESETDETECTIONS";
inline constexpr const char* CMD_SCAN = "SCAN";
// The keyword text is SCAN-USER; scanCommand sends it for type 3.
inline constexpr const char* CMD_SCAN_CURRENT_USER = "SCAN-USER";
// scanCommand follows this keyword with a space and the Base64 of the folder path.
inline constexpr const char* CMD_SCAN_FOLDER = "SCAN-FOLDER";
inline constexpr const char* CMD_SCAN_FOLDER_PLAIN = "SCAN-FOLDER_PLAIN";
inline constexpr const char* CMD_SCAN_FULL = "SCAN-FULL";
inline constexpr const char* CMD_SCAN_QUICK = "SCAN-QUICK";
inline constexpr const char* CMD_SETCFG = "SETCFG";
inline constexpr const char* CMD_SETPASS = "SETPASS";
inline constexpr const char* CMD_STARTUPD = "STARTUPD";
inline constexpr const char* CMD_STOP_SCAN = "STOP-SCAN";

// Plain answers.
inline constexpr const char* OK = "OK";
// getOA maps ON to 1; OFF and every other answer give 0.
inline constexpr const char* RESP_ON = "ON";
inline constexpr const char* RESP_OFF = "OFF";
// The plain NO_SCAN_RUNNING and ERR_NO_SCAN's ERR:-prefixed text are distinct strings, so a
// comparison matches only one of them.
inline constexpr const char* MSG_NO_SCAN = "NO_SCAN_RUNNING";
inline constexpr const char* ERR_SCAN_STOPPED = "SCAN_STOPPED";
inline constexpr const char* ERR_INFECTED = "INFECTED";

// Error answers.
inline constexpr const char* ERR_CANTRESCANFILE = "ERR:CANT_RESCAN_FILE";
// Each error answer starts with ERR:, so errors can be told apart by that prefix before matching
// the exact text.
inline constexpr const char* ERR_CANTRESTOREFILE = "ERR:CANT_RESTORE_FILE";
inline constexpr const char* ERR_CANT_GETOPTION = "ERR:CANT_GET_OPTION";
inline constexpr const char* ERR_CANT_LOAD_FILE = "ERR:CANT_LOAD_FILE";
inline constexpr const char* ERR_CANT_SAVE_FILE = "ERR:CANT_SAVE_FILE";
inline constexpr const char* ERR_CANT_SETOPTION = "ERR:CANT_SET_OPTION";
inline constexpr const char* ERR_CMD_NOTEXECUTED = "ERR:CMD_NOT_EXECUTED";
inline constexpr const char* ERR_INVALID_PARAMETER = "ERR:INVALID_PARAMETER";
inline constexpr const char* ERR_NOFILESFOUND = "ERR:NO_FILES_FOUND";
inline constexpr const char* ERR_NOTALLFILESDELETED = "ERR:NOT_ALL_FILES_DELETED";
inline constexpr const char* ERR_NO_SCAN = "ERR:NO_SCAN_RUNNING";
inline constexpr const char* ERR_PROTOCOL_ERROR = "ERR:PROTOCOL_MISMATCH";
inline constexpr const char* ERR_SCAN_IN_PROGRESS = "ERR:SCAN_IN_PROGRESS";
inline constexpr const char* ERR_UPDATE_IN_PROGRESS = "ERR:UPDATE_IN_PROGRESS";

// The command keywords in their fixed order ("NOTIFY" is not among them).
inline constexpr std::array<const char*, 44> QLM_PROTO_COMMANDS = {
    CMD_SETCFG,
    CMD_GETCFG,
    CMD_GETINFOS,
    CMD_GETMAC,
    CMD_GETCOMPNAME,
    CMD_GETIP,
    CMD_GETSTATS,
    CMD_GETLOG,
    CMD_GETALERTS,
    CMD_GETLONGSTATS,
    CMD_GETBASICINFOS,
    CMD_GETMASCHINEID,
    CMD_GETALLINFOS,
    CMD_GETALLINFOS_JSON,
    CMD_GETLASTUPDATE,
    CMD_GETLASTALERT,
    CMD_GETSCANSTATUS,
    CMD_SCAN_QUICK,
    CMD_SCAN,
    CMD_SCAN_FULL,
    CMD_SCAN_FOLDER,
    CMD_SCAN_FOLDER_PLAIN,
    CMD_SCAN_CURRENT_USER,
    CMD_STOP_SCAN,
    CMD_GET_OA,
    CMD_ENABLE_OA,
    CMD_DISABLE_OA,
    CMD_GETQUALIST,
    CMD_GETQUALIST_JSON,
    CMD_GETQUAINFO,
    CMD_GETQUAINFO_JSON,
    CMD_GETQUICKQUAINFO,
    CMD_GETQUICKQUAINFO_JSON,
    CMD_QUADELETE,
    CMD_QUADELETEALL,
    CMD_QUARESTORE,
    CMD_QUARESCAN,
    CMD_STARTUPD,
    CMD_COMMIT,
    CMD_RESETDETECTIONS,
    CMD_SETPASS,
    CMD_GETPASS,
    CMD_PING,
    CMD_PONG,
};

namespace kitbase::channel_detail {

// The channel token is kept as four groups and joined at compile time.
inline constexpr wchar_t kTokenGroup1[] = L"6b2f9e14";
inline constexpr wchar_t kTokenGroup2[] = L"c7a3";
inline constexpr wchar_t kTokenGroup3[] = L"58d0e2b9";
inline constexpr wchar_t kTokenGroup4[] = L"f41a6c3d9e07";

// 35 = 8 + 4 + 8 + 12 group characters plus the three dashes.
inline constexpr size_t kTokenLength = 35;

// Copies the groups in order with a dash before each group but the first; if the groups grew past
// kTokenLength, the out-of-range write would stop constant evaluation with a compile error.
constexpr std::array<wchar_t, kTokenLength + 1> joinToken() {
    std::array<wchar_t, kTokenLength + 1> out{};
    size_t at = 0;
    const wchar_t* groups[] = {kTokenGroup1, kTokenGroup2, kTokenGroup3, kTokenGroup4};
    for (size_t g = 0; g < 4; ++g) {
        if (g > 0)
            out[at++] = L'-';
        for (const wchar_t* c = groups[g]; *c != L'\0'; ++c)
            out[at++] = *c;
    }
    // out is value-initialised to zeros, so this only makes the terminator explicit.
    out[at] = L'\0';
    return out;
}

// Built during compilation, so the token exists as constant data without depending on static
// initialisation order.
inline constexpr std::array<wchar_t, kTokenLength + 1> kToken = joinToken();
// Fails the build unless the joined text is exactly kTokenLength characters: the slot before the
// terminator is filled and the terminator sits at index 35.
static_assert(kToken[kTokenLength - 1] != L'\0' && kToken[kTokenLength] == L'\0',
              "the channel token has 35 characters");

// The salt, held once as narrow text; its wide twin is derived from it.
inline constexpr char kSaltText[] = "9d3f0a6c1e7b52d8a4c06f9e3b1d7a25c8e40f6b2a9d13e7f05c8b6a4e2d1907";

// sizeof kSaltText counts the terminating NUL, so the loop copies it too and the wide array ends
// terminated; each char is widened by value, leaving ASCII digits unchanged.
constexpr std::array<wchar_t, sizeof kSaltText> widenSalt() {
    std::array<wchar_t, sizeof kSaltText> out{};
    for (size_t i = 0; i < sizeof kSaltText; ++i)
        out[i] = static_cast<wchar_t>(kSaltText[i]);
    return out;
}

// Built during compilation, like kToken.
inline constexpr std::array<wchar_t, sizeof kSaltText> kSaltWide = widenSalt();

}  // namespace kitbase::channel_detail

// The shared secret of the scrambled port (35 characters: groups of 8, 4, 8 and 12
// joined by "-"). The service keys its scrambled port with the lower-case MD5 text
// of this token.
inline constexpr const wchar_t* mytoken = kitbase::channel_detail::kToken.data();

// The salt of the heartbeat's token hash: 64 hexadecimal digits in both widths.
inline constexpr const char* SALT_A = kitbase::channel_detail::kSaltText;
// SALT_A and SALT give the same characters in narrow and wide form; editing kSaltText changes
// both.
inline constexpr const wchar_t* SALT = kitbase::channel_detail::kSaltWide.data();
