/*
 * Parses and answers the text requests of the command channel. run prepares the request, then
 * handleCommand walks kTable in its fixed order and calls the first matching handler. Each handler
 * writes the reply text into answer and returns a status, which is 0 for most outcomes and
 * kProtocolError for unknown commands and refused set/get. Handlers reach the scanner, scan
 * manager, update thread, quarantine, notification store and program starts only through targets_;
 * options, statistics, files and the registry are used directly. CommandThreadEnc runs the same
 * table but adds Decrypt and Encrypt, which scramble text with base64 under a key.
 */
#include "scanwarden/command_thread.h"

#include <cstring>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/config_options.h"
#include "kitbase/core/files.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/roots.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_encryption.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "kitbase/services/statistics.h"
#include "scanwarden/options.h"
#include "scanwarden/status_texts.h"
#include "scanwarden/webfilter_client.h"

namespace {

// The pause handed to targets_.sleep before the service restarts itself.
constexpr std::chrono::milliseconds kRestartPause{1000};
// Decoded configuration texts shorter than this are refused.
constexpr size_t kMinConfigurationLength = 10;

// The wide text is narrowed with WS2S and then base64-encoded; most of the info answers go out in
// this form.
std::string b64(const std::wstring& text) {
    return Base64::encode(WS2S(text));
}

// The argument of the request, narrow: what follows the first blank.
std::string narrowArgument(const std::string& request) {
    std::string command, argument;
    splitCommand(request, command, argument);
    return argument;
}

// The same first-blank split as narrowArgument, widened. It is empty when the request has no blank
// or nothing follows the blank.
std::wstring wideArgument(const std::string& request) {
    std::wstring command, argument;
    splitCommand(request, command, argument);
    return argument;
}

}  // namespace

// Returns 2 for an empty request and leaves both outputs untouched. Returns 0 for a bare keyword
// and clears the argument. Returns 1 for a split at the first blank. For example, "QUADELETE
// a.dat" gives "QUADELETE" and "a.dat" with result 1, while "X  y" gives argument " y", because
// only the first blank separates.
unsigned int splitCommand(const std::string& request, std::string& command, std::string& argument) {
    if (request.empty())
        return 2;
    const size_t blank = request.find(' ');
    if (blank == std::string::npos) {
        command = request;
        argument.clear();
        return 0;
    }
    command = request.substr(0, blank);
    argument = request.substr(blank + 1);
    return 1;
}

// On result 2 the wide outputs are left as they were, the same as in the narrow overload.
unsigned int splitCommand(const std::string& request, std::wstring& command, std::wstring& argument) {
    std::string c, a;
    const unsigned int result = splitCommand(request, c, a);
    if (result != 2) {
        command = S2WS(c);
        argument = S2WS(a);
    }
    return result;
}

// Maps the scan manager's codes 0, 1 and 2 onto reply texts. Any other code leaves answer exactly
// as the handler found it.
void replyCodeText(unsigned int code, std::string& answer) {
    switch (code) {
        case 0:
            answer = OK;
            break;
        case 1:
            answer = ERR_SCAN_IN_PROGRESS;
            break;
        case 2:
            answer = ERR_UPDATE_IN_PROGRESS;
            break;
        default:
            break;
    }
}

// A name passes when it is longer than ".dat", ends with it (case-sensitive) and holds no slash,
// backslash or NUL. "a.dat" passes; ".dat" fails on length; "..\\x.dat" fails on the backslash;
// "A.DAT" fails on case.
bool isQuarantineEntryName(const std::wstring& name) {
    static const std::wstring extension = L".dat";
    if (name.size() <= extension.size() || name == L"." || name == L"..")
        return false;
    if (name.find_first_of(L"/\\") != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
        return false;
    return name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

// One entry of the command table: prefix entries match a request that begins with the
// keyword, the others only the keyword itself.
struct CommandThread::Entry {
    const char* keyword;
    bool prefix;
    // Called on this through a pointer to member, so every handler reads request and writes answer
    // on the same object.
    unsigned int (CommandThread::*handler)();
};

// The fixed test order: the first entry that matches runs. A prefix keyword that begins
// another keyword of the table stands after it.
const CommandThread::Entry CommandThread::kTable[] = {
    {CMD_GETBASICINFOS, false, &CommandThread::basicInfos},
    {CMD_PING, false, &CommandThread::ping},
    {CMD_GETINFOS, false, &CommandThread::infos},
    {CMD_NOTIFY, true, &CommandThread::notifyCommand},
    {"RESTART", false, &CommandThread::restart},
    {CMD_GETPASS, true, &CommandThread::getPass},
    {CMD_SETPASS, true, &CommandThread::setPass},
    {CMD_GETMASCHINEID, true, &CommandThread::maschineId},
    {CMD_SETCFG, true, &CommandThread::setCfg},
    {CMD_GETCFG, false, &CommandThread::getCfg},
    {CMD_GETLOG, false, &CommandThread::getLog},
    {CMD_GETALERTS, false, &CommandThread::getAlerts},
    {CMD_GETALLINFOS, false, &CommandThread::allInfos},
    {CMD_GETALLINFOS_JSON, false, &CommandThread::allInfosJSON},
    {CMD_GETLASTUPDATE, true, &CommandThread::lastUpdate},
    {CMD_GETLASTALERT, true, &CommandThread::lastAlert},
    {CMD_GETMAC, true, &CommandThread::mac},
    {CMD_GETCOMPNAME, true, &CommandThread::computerName},
    {CMD_GETIP, true, &CommandThread::ip},
    {CMD_GETSTATS, false, &CommandThread::stats},
    {CMD_GETLONGSTATS, false, &CommandThread::longStats},
    {CMD_GETSCANSTATUS, false, &CommandThread::scanStatus},
    {CMD_SCAN_CURRENT_USER, false, &CommandThread::scanUser},
    {CMD_SCAN, false, &CommandThread::scanBootDrive},
    {CMD_SCAN_QUICK, false, &CommandThread::scanQuick},
    {CMD_SCAN_FULL, false, &CommandThread::scanFull},
    {CMD_STOP_SCAN, false, &CommandThread::stopScan},
    {CMD_SCAN_FOLDER_PLAIN, true, &CommandThread::scanFolderPlain},
    {CMD_SCAN_FOLDER, true, &CommandThread::scanFolder},
    {CMD_GET_OA, false, &CommandThread::getOA},
    {CMD_ENABLE_OA, false, &CommandThread::enableOA},
    {CMD_DISABLE_OA, false, &CommandThread::disableOA},
    {CMD_STARTUPD, false, &CommandThread::startUpdate},
    {CMD_GETQUALIST_JSON, false, &CommandThread::quaListJSON},
    {CMD_GETQUALIST, false, &CommandThread::quaList},
    {CMD_GETQUAINFO_JSON, true, &CommandThread::quaInfoJSON},
    {CMD_GETQUAINFO, true, &CommandThread::quaInfo},
    {CMD_GETQUICKQUAINFO_JSON, true, &CommandThread::quickQuaInfoJSON},
    {CMD_GETQUICKQUAINFO, true, &CommandThread::quickQuaInfo},
    {CMD_QUADELETEALL, false, &CommandThread::quaDeleteAll},
    {CMD_QUADELETE, true, &CommandThread::quaDelete},
    {CMD_QUARESTORE, true, &CommandThread::quaRestore},
    {CMD_QUARESCAN, true, &CommandThread::quaRescan},
    {CMD_RESETDETECTIONS, true, &CommandThread::resetDetections},
    {CMD_COMMIT, true, &CommandThread::commit},
    {"set ", true, &CommandThread::setOption},
    {"get ", true, &CommandThread::getOption},
    {"wf_", true, &CommandThread::webFilter},
};

// Uses the service's own targets unchanged.
CommandThread::CommandThread() : targets_(defaultCommandTargets()) {}

// The given targets are completed, so every member is callable even when a test supplies only a
// few.
CommandThread::CommandThread(const CommandTargets& targets) : targets_(completeCommandTargets(targets)) {}

CommandThread::~CommandThread() = default;

// A prefix entry matches when the request starts with the keyword; a request shorter than the
// keyword never matches. A non-prefix entry needs the whole request to equal the keyword. For
// example, "set level 3" reaches setOption through "set ". A request that matches no entry falls
// through to unknown.
unsigned int CommandThread::handleCommand() {
    for (const Entry& entry : kTable) {
        const size_t length = std::strlen(entry.keyword);
        const bool matches =
            entry.prefix ? request.compare(0, length, entry.keyword) == 0 : request == entry.keyword;
        if (matches)
            return (this->*entry.handler)();
    }
    return unknown();
}

// The result pointer may be null. The returned string is a copy of answer as the handler left it.
std::string CommandThread::run(const std::string& received, unsigned int* result) {
    prepareRequest(received);
    const unsigned int r = handleCommand();
    if (result)
        *result = r;
    return answer;
}

unsigned int CommandThread::unknown() {
    __trace__.error(L"Protocol error: invalid command received from client:%ls", requestW);
    answer = ERR_PROTOCOL_ERROR;
    return kProtocolError;
}

unsigned int CommandThread::basicInfos() {
    __trace__.debug(L"->GET BASICINFOS");
    const std::wstring text = buildBasicInfo();
    __trace__.debug(L"Sending :%ls", text);
    answer = b64(text);
    return 0;
}

unsigned int CommandThread::ping() {
    __trace__.debug(L"Received a PING. Answering with a PONG");
    answer = CMD_PONG;
    return 0;
}

unsigned int CommandThread::infos() {
    __trace__.debug(L"->GET INFOS");
    const std::wstring text = statusSources().engineInfo();
    __trace__.debug(L"Sending Infos:%ls", text);
    answer = b64(text);
    return 0;
}

// An empty argument is refused through the answer only: the status stays 0, as it does for every
// refusal in this handler group.
unsigned int CommandThread::notifyCommand() {
    __trace__.debug(L"Set notification");
    const std::wstring text = wideArgument(request);
    if (text.empty()) {
        __trace__.error(L"Invalid or empty notification value");
        answer = ERR_INVALID_PARAMETER;
        return 0;
    }
    targets_.notify(text);
    answer = OK;
    return 0;
}

// The only restart path that also reloads the web filter; setConfiguration passes false.
unsigned int CommandThread::restart() {
    __trace__.debug(L"Restart products");
    restartProducts(true);
    answer = OK;
    return 0;
}

unsigned int CommandThread::getPass() {
    __trace__.debug(L"Get password");
    answer = WS2S(_Options::instance().getOptionString(L"password"));
    return 0;
}

unsigned int CommandThread::setPass() {
    __trace__.debug(L"Set password");
    const std::wstring value = wideArgument(request);
    if (value.empty()) {
        __trace__.error(L"Invalid password set");
        answer = ERR_INVALID_PARAMETER;
        return 0;
    }
    __trace__.debug(L"Password set to %ls", optionValueForLog(L"password", value));
    _Options& options = _Options::instance();
    // A value refused by the option store is neither kept nor written to the configuration file.
    if (options.setOptionString(L"password", value) == -1) {
        answer = ERR_INVALID_PARAMETER;
        return 0;
    }
    // The new password must survive a restart: a file that cannot be written is told.
    if (options.writeCfgOnlyOption(L"password", value) != 0) {
        __trace__.error(L"Cannot write the new password into the configuration file");
        answer = ERR_CANT_SAVE_FILE;
        return 0;
    }
    answer = OK;
    return 0;
}

unsigned int CommandThread::maschineId() {
    const std::wstring value = statusSources().maschineId();
    __trace__.debug(L"Get GETMASCHINEID: %ls", value);
    answer = WS2S(value);
    return 0;
}

// The whole request is passed on; setConfiguration takes the argument out itself.
unsigned int CommandThread::setCfg() {
    answer = setConfiguration(request);
    return 0;
}

unsigned int CommandThread::getCfg() {
    __trace__.debug(L"->GET CFG");
    std::string content;
    if (getConfFileContent(getConfigFile(), content) != 0) {
        answer = ERR_CANT_LOAD_FILE;
        return 0;
    }
    answer = Base64::encode(content);
    return 0;
}

unsigned int CommandThread::getLog() {
    __trace__.debug(L"->GET LOG");
    std::string content, unused;
    // Only the first output of getLogFileContent is sent; the second is discarded.
    if (getLogFileContent(getLogFile(L""), content, unused) != 0) {
        answer = ERR_CANT_LOAD_FILE;
        return 0;
    }
    answer = Base64::encode(content);
    return 0;
}

unsigned int CommandThread::getAlerts() {
    __trace__.debug(L"->GET ALERTS");
    std::string content, unused;
    if (getLogFileContent(getAlertsLogFile(), content, unused) != 0) {
        answer = ERR_CANT_LOAD_FILE;
        return 0;
    }
    answer = Base64::encode(content);
    return 0;
}

unsigned int CommandThread::allInfos() {
    __trace__.debug(L"->GET ALL INFOS");
    const std::wstring text = buildAllInfos();
    __trace__.debug(L"Sending Infos:%ls", text);
    answer = b64(text);
    return 0;
}

unsigned int CommandThread::allInfosJSON() {
    __trace__.debug(L"->GET ALL INFOS JSON");
    const std::wstring text = buildAllInfosJSON();
    __trace__.debug(L"Sending Infos:%ls", text);
    answer = b64(text);
    return 0;
}

unsigned int CommandThread::lastUpdate() {
    answer = buildLastUpdate();
    return 0;
}

// "##" is sent in place of a missing notification, so the client never receives the base64 form of
// an empty text.
unsigned int CommandThread::lastAlert() {
    std::wstring text = targets_.lastNotification();
    if (text.empty())
        text = L"##";
    __trace__.debug(L"Last alert:'%ls'", text);
    answer = b64(text);
    return 0;
}

unsigned int CommandThread::mac() {
    answer = WS2S(statusSources().mac());
    return 0;
}

unsigned int CommandThread::computerName() {
    answer = WS2S(statusSources().computerName());
    return 0;
}

unsigned int CommandThread::ip() {
    answer = WS2S(statusSources().ipAddress());
    return 0;
}

unsigned int CommandThread::stats() {
    answer = b64(buildStats());
    return 0;
}

unsigned int CommandThread::longStats() {
    __trace__.debug(L"->GET LONG STATS");
    const std::wstring text = _Statistics::getInstance().toStringWithDescription();
    __trace__.debug(L"Sending stats:%ls", text);
    answer = b64(text);
    return 0;
}

unsigned int CommandThread::scanStatus() {
    answer = buildScanStatus();
    return 0;
}

// Every typed scan is started as unscheduled. The type numbers 3, 8, 0 and 5 used below are passed
// to the scan manager as they stand, and its 0/1/2 reply becomes the answer text.
unsigned int CommandThread::startScanOfType(int type) {
    replyCodeText(targets_.startScan(type, false), answer);
    return 0;
}

unsigned int CommandThread::scanUser() {
    __trace__.debug(L"->SCAN CURRENT USER");
    return startScanOfType(3);
}

unsigned int CommandThread::scanBootDrive() {
    __trace__.debug(L"->SCAN");
    return startScanOfType(8);
}

unsigned int CommandThread::scanQuick() {
    __trace__.debug(L"->SCAN QUICK");
    return startScanOfType(0);
}

unsigned int CommandThread::scanFull() {
    __trace__.debug(L"->SCAN FULL");
    return startScanOfType(5);
}

// A non-zero stopScan result means a running scan was told to stop; zero means none was running.
unsigned int CommandThread::stopScan() {
    __trace__.debug(L"->SCAN STOP");
    __trace__.debug(L"Stopping running scan");
    answer = targets_.stopScan() != 0 ? OK : ERR_NO_SCAN;
    return 0;
}

// The argument is used as plain text. An empty one is not refused here but is passed on to the
// scan manager.
unsigned int CommandThread::scanFolderPlain() {
    __trace__.debug(L"->SCAN FOLDER_PLAIN");
    const std::wstring folder = S2WS(narrowArgument(request));
    __trace__.debug(L"Received:%ls", folder);
    replyCodeText(targets_.startPathScan(folder, false), answer);
    return 0;
}

// The folder arrives base64-encoded. Both an empty argument and a decode that yields nothing are
// refused before any scan starts.
unsigned int CommandThread::scanFolder() {
    __trace__.debug(L"->SCAN FOLDER");
    const std::string argument = narrowArgument(request);
    if (argument.empty()) {
        __trace__.error(L"Invalid folder provided");
        answer = ERR_INVALID_PARAMETER;
        return 0;
    }
    const std::wstring folder = S2WS(Base64::decode(argument));
    if (folder.empty()) {
        __trace__.error(L"Invalid B64 folder provided");
        answer = ERR_INVALID_PARAMETER;
        return 0;
    }
    __trace__.debug(L"Received:%ls", folder);
    replyCodeText(targets_.startPathScan(folder, false), answer);
    return 0;
}

unsigned int CommandThread::getOA() {
    __trace__.debug(L"->Get OnAccess");
    answer = targets_.onAccessRunning() ? RESP_ON : RESP_OFF;
    return 0;
}

unsigned int CommandThread::enableOA() {
    __trace__.debug(L"->Set OnAccess ON");
    if (targets_.onAccessRunning()) {
        __trace__.debug(L"OnAccess is already enabled");
        answer = OK;
        return 0;
    }
    __trace__.debug(L"On Access scanning is disabled. Attempting to start it.");
    // "OK" only when on-access scanning runs afterwards: a start that had nothing to do
    // (configured off, no engine) is no success.
    if (targets_.startOnAccess() == 0 && targets_.onAccessRunning()) {
        __trace__.info(L"On Access scanning has been succesfully started.");
        answer = OK;
    } else {
        __trace__.error(L"Cannot start On Access scanning-");
        answer = ERR_CANT_SETOPTION;
    }
    return 0;
}

// As with enabling, "OK" needs both a zero from stopOnAccess and on-access actually not running
// afterwards.
unsigned int CommandThread::disableOA() {
    __trace__.debug(L"->Set OnAccess OFF");
    if (!targets_.onAccessRunning()) {
        __trace__.debug(L"OnAccess is already disabled");
        answer = OK;
        return 0;
    }
    if (targets_.stopOnAccess() == 0 && !targets_.onAccessRunning()) {
        __trace__.info(L"On Access scanning has been succesfully stopped");
        answer = OK;
    } else {
        __trace__.error(L"Cannot stop On Access scanning");
        answer = ERR_CANT_SETOPTION;
    }
    return 0;
}

// The codes follow the update thread: 0 accepted, 4115 an update already runs, 4116 a scan runs.
// Any other code is reported as ERR_CANT_SETOPTION.
unsigned int CommandThread::startUpdate() {
    __trace__.debug(L"->Start Update");
    switch (targets_.triggerUpdate()) {
        case 0:
            answer = OK;
            __trace__.debug(L"Update started.");
            break;
        case 4115:
            answer = ERR_UPDATE_IN_PROGRESS;
            break;
        case 4116:
            answer = ERR_SCAN_IN_PROGRESS;
            break;
        default:
            answer = ERR_CANT_SETOPTION;
            break;
    }
    return 0;
}

unsigned int CommandThread::quaListJSON() {
    targets_.answerEntryList(answer, true);
    return 0;
}

unsigned int CommandThread::quaList() {
    targets_.answerEntryList(answer, false);
    return 0;
}

// The entry name is checked only when the request carries a non-empty argument. The manager then
// gets the whole wide request, not just the name.
unsigned int CommandThread::quaInfoAnswer(bool json) {
    std::wstring command, argument;
    // A named entry that is no bare ".dat" name is refused here; a missing one is the
    // manager's to refuse.
    if (splitCommand(request, command, argument) == 1 && !argument.empty() &&
        !isQuarantineEntryName(argument)) {
        __trace__.error(L"%ls: invalid quarantine entry '%ls'", command, argument);
        answer = ERR_NOFILESFOUND;
        return 0;
    }
    targets_.answerEntryInfo(requestW, answer, json);
    return 0;
}

unsigned int CommandThread::quaInfoJSON() {
    return quaInfoAnswer(true);
}

unsigned int CommandThread::quaInfo() {
    return quaInfoAnswer(false);
}

// The whole request goes to the quarantine manager unchecked; the quick answers take no entry name
// here.
unsigned int CommandThread::quickQuaInfoJSON() {
    targets_.answerQuickInfo(requestW, answer, true);
    return 0;
}

unsigned int CommandThread::quickQuaInfo() {
    targets_.answerQuickInfo(requestW, answer, false);
    return 0;
}

// A zero return from listFiles is answered with ERR_NOFILESFOUND and deletes nothing. Otherwise
// every listed entry is tried even after a failure, and one failed delete is enough to turn the
// answer into ERR_NOTALLFILESDELETED.
unsigned int CommandThread::quaDeleteAll() {
    __trace__.debug(L"%ls", requestW);
    std::vector<std::wstring> entries;
    if (listFiles(getQuarantineFolder(), L"*.dat", entries, true) == 0) {
        answer = ERR_NOFILESFOUND;
        return 0;
    }
    unsigned int failures = 0;
    for (const std::wstring& entry : entries) {
        if (targets_.deleteEntry(entry) != 0)
            ++failures;
    }
    answer = failures != 0 ? ERR_NOTALLFILESDELETED : OK;
    return 0;
}

// On a refused name it sets answer itself and returns false, so callers just return 0. An accepted
// bare name is joined onto the quarantine folder; for example, "a.dat" becomes "<quarantine
// folder>\\a.dat" through createPath.
bool CommandThread::quarantineEntryPath(std::wstring& path) {
    std::wstring command, argument;
    splitCommand(request, command, argument);
    __trace__.debug(L"%ls: quafile: %ls", command, argument);
    // Only an entry of the quarantine folder itself: no path, no way out of it.
    if (!isQuarantineEntryName(argument)) {
        __trace__.error(L"%ls: invalid quarantine entry '%ls'", command, argument);
        answer = ERR_NOFILESFOUND;
        return false;
    }
    path = createPath(getQuarantineFolder(), argument);
    return true;
}

unsigned int CommandThread::quaDelete() {
    std::wstring path;
    if (!quarantineEntryPath(path))
        return 0;
    // Any non-zero result from the manager is reported as ERR_NOFILESFOUND.
    answer = targets_.deleteEntry(path) != 0 ? ERR_NOFILESFOUND : OK;
    return 0;
}

// The entry's existence is checked before the manager is asked. Unlike the other quarantine
// handlers, a failed restore returns the manager's own code as the status.
unsigned int CommandThread::quaRestore() {
    std::wstring path;
    if (!quarantineEntryPath(path))
        return 0;
    if (!fileExists(path)) {
        answer = ERR_NOFILESFOUND;
        return 0;
    }
    const unsigned int result = targets_.restoreEntry(path);
    if (result != 0) {
        answer = ERR_CANTRESTOREFILE;
        return result;
    }
    answer = OK;
    return 0;
}

unsigned int CommandThread::quaRescan() {
    std::wstring path;
    if (!quarantineEntryPath(path))
        return 0;
    if (!fileExists(path)) {
        answer = ERR_NOFILESFOUND;
        return 0;
    }
    // "INFECTED" only for a rescan that ran and still detects; a rescan that could not
    // run is no verdict.
    switch (targets_.rescanEntry(path)) {
        case 0:
            answer = OK;
            break;
        case 1:
            answer = ERR_INFECTED;
            break;
        default:
            answer = ERR_CANTRESCANFILE;
            break;
    }
    return 0;
}

// Only the detection counters are reset; the other statistics stay.
unsigned int CommandThread::resetDetections() {
    __trace__.debug(L"Reset Detections");
    _Statistics::getInstance().reset(DETECTIONS);
    answer = OK;
    return 0;
}

// When writeCfg fails, answer is left as it was and the status is still 0.
unsigned int CommandThread::commit() {
    if (_Options::instance().writeCfg() == 0)
        answer = OK;
    return 0;
}

// substr(4) drops the "set " that the table matched. The key runs up to the next blank and the
// value is all that follows. For example, "set ScanLevel 3" gives key "scanlevel" and value "3".
// Because answer is preset to ERR_PROTOCOL_ERROR, a request without a value blank returns that
// text with kProtocolError.
unsigned int CommandThread::setOption() {
    // Only the verb and the key are lower-cased: values (paths, addresses, passwords)
    // keep their case.
    const std::wstring rest = requestW.substr(4);
    const size_t blank = rest.find(L' ');
    const std::wstring key = lower(rest.substr(0, blank));
    const std::wstring value = blank == std::wstring::npos ? std::wstring() : rest.substr(blank + 1);
    __trace__.debug(L"->set %ls %ls", key, optionValueForLog(key, value));
    answer = ERR_PROTOCOL_ERROR;
    if (blank == std::wstring::npos)
        return kProtocolError;
    __trace__.debug(L"Obtained: command: %ls option:%ls value:%ls", std::wstring(L"set"), key,
                    optionValueForLog(key, value));
    _Options& options = _Options::instance();
    Option option;
    // Unknown keys and section names never reach the store: they are treated as result -1.
    const bool known = options.getOption(key, option) && !option.isSection();
    const int result = known ? options.setOptionGeneric(key, value) : -1;
    // A number out of its range is kept out of the store: the change is refused.
    const bool refused = result == -1 || (option.isNumeric && result != 0);
    if (refused) {
        __trace__.error(L"Cannot set option '%ls' to value '%ls'", key, optionValueForLog(key, value));
        answer = ERR_CANT_SETOPTION;
        return kProtocolError;
    }
    __trace__.info(L"Successfully set option '%ls' to value '%ls'", key, optionValueForLog(key, value));
    // On success the reply echoes the value as it was given.
    answer = WS2S(value);
    return 0;
}

// Everything after "get " is lower-cased and used as the key, blanks included. The store's failure
// result is -1 seen as unsigned, which is why the comparison casts it.
unsigned int CommandThread::getOption() {
    __trace__.debug(L"->%ls", requestW);
    const std::wstring key = lower(requestW.substr(4));
    __trace__.debug(L"Obtained: command: %ls option:%ls", std::wstring(L"get"), key);
    answer = ERR_PROTOCOL_ERROR;
    std::wstring value;
    _Options& options = _Options::instance();
    if (options.getOptionString(key, value) == static_cast<unsigned int>(-1)) {
        __trace__.error(L"Cannot retrieved value of option '%ls'", key);
        answer = ERR_CANT_GETOPTION;
        return kProtocolError;
    }
    __trace__.info(L"Successfully retrieved value of option '%ls':'%ls'", key, optionValueForLog(key, value));
    answer = WS2S(value);
    return 0;
}

// The table matched a literal "wf_" prefix. The whole request is lower-cased, value included, and
// those three characters are dropped, so "wf_Reload" is forwarded as "reload". A missing client
// and a failed call both answer ERR_INVALID_PARAMETER with status 0.
unsigned int CommandThread::webFilter() {
    __trace__.debug(L"->Web filter command. %ls", requestW);
    const std::wstring forwarded = lower(requestW).substr(3);
    __trace__.debug(L"->Sending option:%ls", forwarded);
    ProtocolClient* client = getWebFilterClient();
    if (client == nullptr) {
        answer = ERR_INVALID_PARAMETER;
        __trace__.debug(L"WF Service not initialized. Returning %s", answer);
        return 0;
    }
    std::wstring reply;
    const uint32_t result = client->genericCommand(forwarded, reply);
    if (result != 0) {
        answer = ERR_INVALID_PARAMETER;
        __trace__.debug(L"Cannot connect to WF Service. Code:%d. Returning %s", result, answer);
        return 0;
    }
    answer = WS2S(reply);
    return 0;
}

// The argument is base64-decoded and widened. Fewer than 10 characters is a protocol error, and a
// non-zero setCfgContent means the new configuration was not taken. After success the products are
// restarted without a web filter reload. The "OK" therefore comes back only after restartProducts
// returns, that is after the pause and the program starts.
std::string CommandThread::setConfiguration(const std::string& request) {
    std::string result = OK;
    __trace__.debug(L"->SET CFG");
    const std::wstring content = S2WS(Base64::decode(narrowArgument(request)));
    __trace__.debug(L"Received:%d chars", static_cast<uint32_t>(content.size()));
    if (content.size() < kMinConfigurationLength) {
        __trace__.error(L"protocol error: invalid data received from client");
        return ERR_PROTOCOL_ERROR;
    }
    if (_Options::instance().setCfgContent(content) != 0) {
        __trace__.error(L"Error parsing or saving the new configuration. Command will be ignored");
        return ERR_CANT_SAVE_FILE;
    }
    __trace__.debug(L"Configuration file set, restarting the product");
    restartProducts(false);
    return result;
}

// Always returns 0: the results of the program starts are not looked at.
unsigned int CommandThread::restartProducts(bool withWebFilter) {
    __trace__.debug(L"About to restart products");
    if (withWebFilter)
        reloadWebFilter();
    restartService();
    return 0;
}

void CommandThread::reloadWebFilter() {
    targets_.startProgram(getWebfilter(), L"-reload");
}

// The steps run in this order: the pause, the WSCSync registry value set to 0, this binary started
// with "-reload", the tray program killed, then the console agent started with "-reload". Each
// start is detached, so none of them is waited for.
void CommandThread::restartService() {
    __trace__.debug(L"About to restart the service");
    targets_.sleep(kRestartPause);
    setIRegValue(L"WSCSync", 0);
    targets_.startProgram(getThisBinaryPath(nullptr), L"-reload");
    killTrayApp();
    targets_.startProgram(getConsoleAgent(), L"-reload");
}

// taskkill is taken from the system folder and skipped entirely when that folder is empty or
// missing. It is started twice, each run detached and unwaited.
void CommandThread::killTrayApp() {
    const std::wstring system = S2WS(kitbase::systemFolder());
    if (system.empty() || !isDirectory(system))
        return;
    const std::wstring taskkill = createPath(system, L"taskkill.exe");
    for (int i = 0; i < 2; ++i)
        targets_.startProgram(taskkill, L"/F /IM lumenpost.exe");
}

// Empty targets, so completeCommandTargets fills every member with the service defaults.
CommandThreadEnc::CommandThreadEnc(const std::string& key) : CommandThreadEnc(key, CommandTargets()) {}

// An empty key is replaced by the MD5 text of MYTOKEN, narrowed. The scrambler is built from the
// chosen key_.
CommandThreadEnc::CommandThreadEnc(const std::string& key, const CommandTargets& targets)
    : CommandThread(targets),
      key_(key.empty() ? WS2S(MD5Text(CommandThreadBase::MYTOKEN)) : key),
      scrambler_(std::make_unique<ProtocolEncryptionBase>(key_)) {}

CommandThreadEnc::~CommandThreadEnc() = default;

// Trailing whitespace, such as a line end, is trimmed before decryption. A failed decryption
// yields an empty string rather than partial text.
std::string CommandThreadEnc::Decrypt(const std::string& text) {
    std::string copy = text;
    trim(copy, TRIM_RIGHT);
    std::string plain;
    if (scrambler_->DecryptTextB64(copy, plain) != 0)
        return std::string();
    return plain;
}

// A failed encryption yields an empty string.
std::string CommandThreadEnc::Encrypt(const std::string& text) {
    std::string scrambled;
    if (scrambler_->EncryptTextB64(text, scrambled) != 0)
        return std::string();
    return scrambled;
}
