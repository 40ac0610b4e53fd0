#include "kitbase/core/config_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kitbase/core/datetime.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/option_table.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/winerror.h"

// ---------------------------------------------------------------------------------
// Option

Option::Option()
    : minValue(-1),
      maxValue(-1),
      isNumeric(true),
      defaultNumber(-1),
      number(0),
      engineOptionId(-1),
      isGlobal(false),
      dependsOn(0),
      id(static_cast<uint32_t>(-1)),
      isWritten(true),
      boundVariable(nullptr),
      isSet(false) {}

Option::Option(uint32_t id_, const std::wstring& defaultText_, int32_t engineOptionId_,
               const std::wstring& key_, const std::wstring& name_, const std::wstring& comment_,
               int32_t dependsOn_, bool isGlobal_, bool isWritten_, std::wstring* boundVariable_)
    : minValue(0),
      maxValue(0),
      isNumeric(false),
      defaultNumber(0),
      defaultText(defaultText_),
      number(0),
      text(defaultText_),
      name(name_),
      comment(comment_),
      engineOptionId(engineOptionId_),
      isGlobal(isGlobal_),
      key(key_),
      dependsOn(dependsOn_),
      id(id_),
      isWritten(isWritten_),
      boundVariable(boundVariable_),
      isSet(false) {}

Option::Option(uint32_t id_, int32_t min_, int32_t max_, int32_t defaultNumber_, int32_t engineOptionId_,
               const std::wstring& key_, const std::wstring& name_, const std::wstring& comment_,
               int32_t dependsOn_, bool isGlobal_, bool isWritten_, int32_t* boundVariable_)
    : minValue(min_),
      maxValue(max_),
      isNumeric(true),
      defaultNumber(defaultNumber_),
      defaultText(T2WS(defaultNumber_)),
      number(defaultNumber_),
      text(T2WS(defaultNumber_)),
      name(name_),
      comment(comment_),
      engineOptionId(engineOptionId_),
      isGlobal(isGlobal_),
      key(key_),
      dependsOn(dependsOn_),
      id(id_),
      isWritten(isWritten_),
      boundVariable(boundVariable_),
      isSet(false) {}

Option::Option(uint32_t id_, const std::wstring& sectionName_) : Option() {
    id = id_;
    sectionName = sectionName_;
}

// ---------------------------------------------------------------------------------
// Helpers

namespace {

const std::wstring kEmpty;
const std::wstring kBanner(103, L'#');
constexpr unsigned int kNotFound = static_cast<unsigned int>(-1);

// Far beyond any 32-bit number; parsing stops growing there.
constexpr int64_t kSaturation = INT64_C(1000000000000000);

bool isLeadingSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// The decimal number at the start of a text: leading white space, an optional sign,
// then digits up to the first other character; 0 when there are none. Numbers far
// outside the 32-bit range saturate, so they stay out of every option's range.
int64_t leadingNumber(const std::wstring& s) {
    size_t i = 0;
    while (i < s.size() && isLeadingSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) {
        negative = s[i] == L'-';
        ++i;
    }
    int64_t value = 0;
    for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
        if (value < kSaturation)
            value = value * 10 + (s[i] - L'0');
    }
    return negative ? -value : value;
}

// The file reader's number rule: like leadingNumber, clamped to the 32-bit range.
int32_t fileNumber(const std::wstring& s) {
    const int64_t n = leadingNumber(s);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

// Values are single lines: a CR, LF or NUL would end the line in the file.
bool breaksLine(const std::wstring& s) {
    return s.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos;
}

// A copy fit for one log record: control characters shown as '?'.
std::wstring printable(const std::wstring& s) {
    std::wstring out(s);
    for (auto& c : out) {
        if (c < 0x20 && c != L'\t')
            c = L'?';
    }
    return out;
}

// A copy without CR, LF and NUL.
std::wstring oneLine(const std::wstring& s) {
    std::wstring out;
    out.reserve(s.size());
    for (wchar_t c : s) {
        if (c != L'\r' && c != L'\n' && c != L'\0')
            out += c;
    }
    return out;
}

// The description as comment lines: every line begins with '#'.
std::wstring commentLines(const std::wstring& comment) {
    std::wstring out;
    size_t start = 0;
    while (start <= comment.size()) {
        size_t end = comment.find(L'\n', start);
        if (end == std::wstring::npos)
            end = comment.size();
        std::wstring line = oneLine(comment.substr(start, end - start));
        if (start != 0)
            out += L"\n";
        out += (!line.empty() && line[0] == L'#') ? line : L"# " + line;
        start = end + 1;
    }
    return out;
}

// Entries of a ';'-separated list, empty ones left out.
std::vector<std::wstring> listEntries(const std::wstring& s) {
    std::vector<std::wstring> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(L';', start);
        if (end == std::wstring::npos)
            end = s.size();
        if (end > start)
            out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void pushBound(const Option& o) {
    if (o.boundVariable == nullptr)
        return;
    if (o.isNumeric)
        *static_cast<int32_t*>(o.boundVariable) = o.number;
    else
        *static_cast<std::wstring*>(o.boundVariable) = o.text;
}

// Setting the key "loglevel" switches the process's trace level at once.
void applyLogLevel(const Option& o) {
    if (o.key == L"loglevel" && o.number != static_cast<int>(__trace__.getTraceLevel()))
        __trace__.setTraceLevel(static_cast<TraceLevel>(o.number));
}

// Reads configuration lines into the list; the reader's status. `accepted` counts
// the values taken.
int parseLines(std::istream& in, std::vector<Option>& list, int& accepted) {
    int status = 0;
    accepted = 0;
    int lineNumber = 0;
    std::string raw;
    while (std::getline(in, raw)) {
        ++lineNumber;
        std::wstring line = S2WS(raw);
        terase_trails(line, L" \t\r\n", TRIM_BOTH);
        if (line.empty() || line[0] == L'#' || line[0] == L';')
            continue;

        std::wstring key, value;
        if (ExplodeAttrEqualVal(line, key, value) != 0 || breaksLine(value)) {
            __trace__.error(L"Line %d: Invalid entry %ls.", lineNumber, printable(line));
            status = 1;
            continue;
        }
        key = lower(key);
        auto it = ConfigurationOptions::_modifyOption(list, key);
        if (it == list.end()) {
            __trace__.error(L"Unknown option '%ls'", printable(key));
            status = 1;
            continue;
        }
        Option& o = *it;
        if (o.isNumeric) {
            const int32_t n = fileNumber(value);
            if (n < o.minValue || n > o.maxValue) {
                __trace__.error(
                    L"Line %d: Invalid value '%ls' for option %ls: Accepted values are between [%d,%d]. "
                    L"Value "
                    L"ignored and reset to default.",
                    lineNumber, value, key, o.minValue, o.maxValue);
                status = 2;
                o.number = o.defaultNumber;
                o.text = o.defaultText;
                o.isSet = false;
                o.hasRunValue = false;
                pushBound(o);
            } else {
                __trace__.debug(L"Line %d. Found valid numeric option %ls=%ls", lineNumber, key,
                                optionValueForLog(key, value));
                __trace__.info(L"Option %ls=%ls", key, optionValueForLog(key, value));
                o.number = n;
                o.text = value;
                o.isSet = true;
                o.hasRunValue = false;
                pushBound(o);
                ++accepted;
            }
        } else {
            __trace__.debug(L"Line %d. Found valid string option %ls=%ls", lineNumber, key,
                            optionValueForLog(key, value));
            __trace__.info(L"Option %ls=%ls", key, optionValueForLog(key, value));
            o.text = value;
            o.isSet = true;
            o.hasRunValue = false;
            pushBound(o);
            ++accepted;
        }
        if (o.id == 59)
            __trace__.debug(L"Option %ls is now ignored", o.name);
    }
    return status;
}

// Reports the end of a read; on success every bound variable gets its value once more.
void finishRead(int status, const std::wstring& source, int accepted, std::vector<Option>& list) {
    if (status == 2) {
        __trace__.warning(L"Some configuration options had wrong/invalid entries.");
    } else if (status == 1) {
        __trace__.warning(L"Invalid configuration options found.Configuration not completely processesed");
    } else {
        __trace__.info(
            L"Configuration options successfully read from the configuration file %ls. %d options read",
            source, accepted);
        for (const auto& o : list)
            pushBound(o);
    }
}

// Reads a file into the list. `opened` tells whether the file could be read at all.
int readConfigFile(const std::wstring& path, std::vector<Option>& list, bool& opened) {
    __trace__.debug(L"->Reading configuration from '%ls'", path);
    opened = false;
    std::ifstream in(WS2S(path), std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        __trace__.error(L"Cannot open config file '%ls' for reading", path);
        return 1;
    }
    int accepted = 0;
    // Values are taken into a copy, so a file that fails part-way (a folder, an I/O
    // error) leaves the list as it was.
    std::vector<Option> work(list);
    int status = parseLines(in, work, accepted);
    if (in.bad()) {
        __trace__.error(L"Cannot open config file '%ls' for reading", path);
        return 1;
    }
    opened = true;
    // Copied back record by record into the list's own storage: positions and
    // references into the list that callers hold stay valid.
    std::copy(work.begin(), work.end(), list.begin());
    finishRead(status, path, accepted, list);
    return status;
}

bool fileMissing(const std::wstring& path) {
    struct stat st;
    return ::stat(WS2S(path).c_str(), &st) != 0 && errno == ENOENT;
}

// Replaces a file as a whole: the bytes go to a new file beside it (mode 0600), are
// flushed to disk and then renamed over the old one, so a crash or a full disk
// never leaves a half-written file. 0 done, 1 the new file cannot be created,
// 2 writing or renaming failed (the old file is untouched).
int replaceFile(const std::wstring& path, const std::string& bytes, int& error) {
    const std::string target = WS2S(path);
    const size_t slash = target.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = folder + "/." + base + ".XXXXXX";

    error = 0;
    if (base.empty()) {
        error = EINVAL;
        return 1;
    }
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = errno;
        return 1;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok)
        error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return 2;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// Stores the bytes as the file; 0 done, 1 failed (reported).
int storeFile(const std::wstring& path, const std::string& bytes) {
    int error = 0;
    const int result = replaceFile(path, bytes, error);
    if (result == 1) {
        __trace__.error(L"Cannot open config file for writing: '%ls'", path);
        return 1;
    }
    if (result == 2) {
        __trace__.error(L"Cannot write config file '%ls': %ls", path,
                        tgetErrorString(winErrorFromErrno(error)));
        return 1;
    }
    return 0;
}

// The file's text for a list.
std::wstring renderConfig(const std::vector<Option>& list) {
    std::wstring out = kitbase::wformat(L"# Generated on %ls by product version %ls", getCurrentTimeDate(),
                                        getThisFilesVersion());
    out += L"\n#\n# All options are already set to their default and therefor are commented below.";
    out += L"\n# In order to change an option, remove the comment '#' and change the value.\n";

    for (const auto& item : list) {
        // A value given for this run only is not written: the committed one is.
        Option committed;
        if (item.hasRunValue) {
            committed = item;
            committed.number = item.committedNumber;
            committed.text = item.committedText;
            committed.isSet = item.committedIsSet;
        }
        const Option& o = item.hasRunValue ? committed : item;
        if (o.isSection()) {
            out += L"\n\n" + kBanner + L"\n# " + oneLine(o.sectionName) + L"\n" + kBanner + L"\n\n";
            continue;
        }
        __trace__.debug(L"Writing option %ls", o.name);
        // Options that are not written by default still are once a value was given.
        if (!o.isWritten && !o.isSet)
            continue;
        if (o.key.empty() || breaksLine(o.key))
            continue;

        if (o.isNumeric)
            out += kitbase::wformat(L"# %ls <%d - %d>\n#\n%ls", oneLine(o.name), o.minValue, o.maxValue,
                                    commentLines(o.comment));
        else
            out += kitbase::wformat(L"# %ls\n%ls", oneLine(o.name), commentLines(o.comment));

        if (o.dependsOn >= 1) {
            auto dep = ConfigurationOptions::_findOption(list, static_cast<unsigned int>(o.dependsOn));
            if (dep != list.end())
                out += kitbase::wformat(L"\n# Depends on option '%ls'", oneLine(dep->key));
        }

        if (o.isNumeric)
            out += kitbase::wformat(L"\n#\n# Default value : %d", o.defaultNumber);
        else
            out += kitbase::wformat(L"\n#\n# Default value : %ls", oneLine(o.defaultText));

        if (o.isNumeric) {
            if (o.isSet)
                out += kitbase::wformat(L"\n\n%ls=%d", o.key, o.number);
            else
                out += kitbase::wformat(L"\n\n# %ls=%d", o.key, o.number);
        } else if (o.isSet && !breaksLine(o.text)) {
            out += kitbase::wformat(L"\n\n%ls=%ls", o.key, o.text);
        } else {
            // A value that would break the line is never written; the default stands.
            const std::wstring& shown = breaksLine(o.text) ? o.defaultText : o.text;
            if (breaksLine(o.text))
                __trace__.error(L"Option %ls holds a line break and is written with its default value",
                                o.key);
            out += kitbase::wformat(L"\n\n# %ls=%ls", o.key, oneLine(shown));
        }
        out += L"\n\n";
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// ConfigurationOptions: construction

ConfigurationOptions::ConfigurationOptions(const std::wstring& path, const std::vector<Option>* defaults) {
    if (defaults != nullptr) {
        __trace__.debug(L"Copying the options from an existing list with %d elements",
                        static_cast<int>(defaults->size()));
        options_ = *defaults;
    } else {
        const std::vector<Option>& table = defaultOptionTable();
        __trace__.debug(L"Setting the default options: %d elements", static_cast<int>(table.size()));
        options_ = table;
    }
    configFile_ = path.empty() ? getConfigFile() : path;
    __trace__.info(L"Setting the configuration file: %ls", configFile_);
}

ConfigurationOptions::ConfigurationOptions(const ConfigurationOptions& other) {
    AutoCriticalSection guard(other.lock_);
    configFile_ = other.configFile_;
    options_ = other.options_;
    configRead_ = other.configRead_;
}

ConfigurationOptions& ConfigurationOptions::operator=(const ConfigurationOptions& other) {
    if (this == &other)
        return *this;
    std::wstring path;
    std::vector<Option> list;
    bool read = false;
    {
        AutoCriticalSection guard(other.lock_);
        path = other.configFile_;
        list = other.options_;
        read = other.configRead_;
    }
    AutoCriticalSection guard(lock_);
    configFile_.swap(path);
    options_.swap(list);
    configRead_ = read;
    return *this;
}

ConfigurationOptions::~ConfigurationOptions() = default;

void ConfigurationOptions::setConfigFile(const std::wstring& path) {
    AutoCriticalSection guard(lock_);
    configFile_ = path;
}

void ConfigurationOptions::setDefaults(const std::vector<Option>& options) {
    AutoCriticalSection guard(lock_);
    options_ = options;
}

bool ConfigurationOptions::wasConfigRead() const {
    AutoCriticalSection guard(lock_);
    return configRead_;
}

// ---------------------------------------------------------------------------------
// Lookups

std::vector<Option>::const_iterator ConfigurationOptions::_findOption(const std::vector<Option>& list,
                                                                      const std::wstring& key) {
    if (key.empty())
        return list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key == key)
            return it;
    }
    return list.end();
}

std::vector<Option>::const_iterator ConfigurationOptions::_findOption(const std::vector<Option>& list,
                                                                      unsigned int id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id == id)
            return it;
    }
    return list.end();
}

std::vector<Option>::iterator ConfigurationOptions::_modifyOption(std::vector<Option>& list,
                                                                  const std::wstring& key) {
    auto found = _findOption(static_cast<const std::vector<Option>&>(list), key);
    return list.begin() + (found - list.cbegin());
}

std::vector<Option>::iterator ConfigurationOptions::_modifyOption(std::vector<Option>& list,
                                                                  unsigned int id) {
    auto found = _findOption(static_cast<const std::vector<Option>&>(list), id);
    return list.begin() + (found - list.cbegin());
}

void ConfigurationOptions::noteNotRead(unsigned int id) const {
    if (!configRead_)
        __trace__.debug(L"Configuration file not read. Working on default values.Option:%d", id);
}

void ConfigurationOptions::noteNotRead(const std::wstring& key) const {
    if (!configRead_)
        __trace__.debug(L"Configuration file not read. Working on default values.Option:%ls", key);
}

std::vector<Option>::const_iterator ConfigurationOptions::findOption(unsigned int id) const {
    AutoCriticalSection guard(lock_);
    noteNotRead(id);
    return _findOption(options_, id);
}

std::vector<Option>::const_iterator ConfigurationOptions::findOption(const std::wstring& key) const {
    AutoCriticalSection guard(lock_);
    noteNotRead(key);
    return _findOption(options_, key);
}

std::vector<Option>::iterator ConfigurationOptions::modifyOption(unsigned int id) {
    AutoCriticalSection guard(lock_);
    noteNotRead(id);
    return _modifyOption(options_, id);
}

std::vector<Option>::iterator ConfigurationOptions::modifyOption(const std::wstring& key) {
    AutoCriticalSection guard(lock_);
    noteNotRead(key);
    return _modifyOption(options_, key);
}

bool ConfigurationOptions::optionExists(const std::wstring& key) const {
    AutoCriticalSection guard(lock_);
    return findOption(key) != options_.end();
}

bool ConfigurationOptions::getOption(unsigned int id, Option& out) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(id);
    if (it == options_.end())
        return false;
    out = *it;
    return true;
}

bool ConfigurationOptions::getOption(const std::wstring& key, Option& out) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(key);
    if (it == options_.end())
        return false;
    out = *it;
    return true;
}

// ---------------------------------------------------------------------------------
// Getters

int ConfigurationOptions::getOptionNumeric(unsigned int id) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(id);
    return it == options_.end() ? -1 : it->number;
}

int ConfigurationOptions::getOptionNumeric(const std::wstring& key) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(lower(key));
    return it == options_.end() ? -1 : it->number;
}

std::wstring ConfigurationOptions::getOptionString(unsigned int id) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(id);
    return it == options_.end() ? kEmpty : it->text;
}

std::wstring ConfigurationOptions::getOptionString(const std::wstring& key) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(lower(key));
    return it == options_.end() ? kEmpty : it->text;
}

unsigned int ConfigurationOptions::getOptionString(const std::wstring& key, std::wstring& out) const {
    AutoCriticalSection guard(lock_);
    auto it = findOption(key);
    if (it == options_.end())
        return kNotFound;
    out = it->text;
    return it->id;
}

// ---------------------------------------------------------------------------------
// Setters

int ConfigurationOptions::setNumericLocked(std::vector<Option>::iterator it, const std::wstring& keyAsGiven,
                                           int value) {
    Option& o = *it;
    if (value < o.minValue || value > o.maxValue) {
        __trace__.error(L"Invalid numeric value for option '%ls'", keyAsGiven);
        return -1;
    }
    __trace__.debug(L"Set option: Found valid numeric option %ls=%d", keyAsGiven, value);
    o.number = value;
    o.text = T2WS(value);
    o.isSet = true;
    o.hasRunValue = false;
    pushBound(o);
    applyLogLevel(o);
    return static_cast<int>(o.id);
}

int ConfigurationOptions::setStringLocked(std::vector<Option>::iterator it, const std::wstring& value) {
    Option& o = *it;
    if (breaksLine(value)) {
        __trace__.error(L"Invalid value for option '%ls': line breaks and NUL characters are not allowed",
                        o.key);
        return -1;
    }
    __trace__.debug(L"Set option: Found valid string option %ls=%ls", o.key, optionValueForLog(o.key, value));
    o.text = value;
    o.isSet = true;
    o.hasRunValue = false;
    pushBound(o);
    return static_cast<int>(o.id);
}

int ConfigurationOptions::setOptionNumeric(const std::wstring& key, int value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, lower(key));
    if (it == options_.end())
        return -1;
    return setNumericLocked(it, key, value);
}

int ConfigurationOptions::setOptionNumeric(unsigned int id, int value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, id);
    if (it == options_.end() || it->key.empty())
        return -1;
    return setNumericLocked(it, it->key, value);
}

int ConfigurationOptions::setOptionString(const std::wstring& key, const std::wstring& value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, lower(key));
    if (it == options_.end())
        return -1;
    return setStringLocked(it, value);
}

int ConfigurationOptions::setOptionString(unsigned int id, const std::wstring& value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, id);
    if (it == options_.end() || it->key.empty())
        return -1;
    return setStringLocked(it, value);
}

int ConfigurationOptions::setOptionGeneric(const std::wstring& key, const std::wstring& value) {
    AutoCriticalSection guard(lock_);
    return _setOptionGeneric(options_, key, value, false);
}

int ConfigurationOptions::appendOptionGeneric(const std::wstring& key, const std::wstring& value) {
    AutoCriticalSection guard(lock_);
    return _setOptionGeneric(options_, key, value, true);
}

int ConfigurationOptions::_setOptionGeneric(std::vector<Option>& list, const std::wstring& key,
                                            const std::wstring& value, bool append) {
    auto it = _modifyOption(list, lower(key));
    if (it == list.end())
        return -1;
    Option& o = *it;
    if (breaksLine(value)) {
        __trace__.error(L"Invalid value for option '%ls': line breaks and NUL characters are not allowed",
                        key);
        return -1;
    }

    if (o.isNumeric) {
        // Numbers beyond the 32-bit range are out of range, never wrapped.
        const int64_t n = leadingNumber(value);
        if (n < o.minValue || n > o.maxValue) {
            __trace__.error(L"Invalid numeric value for option '%ls'", key);
            return 1;
        }
        o.number = static_cast<int32_t>(n);
        o.text = value;
        o.isSet = true;
        o.hasRunValue = false;
        pushBound(o);
        applyLogLevel(o);
        return 0;
    }

    if (!append || o.text.empty()) {
        o.text = value;
        o.isSet = true;
        o.hasRunValue = false;
    } else {
        // Lists are ';'-separated; an entry already present (as a whole) is not added again.
        std::vector<std::wstring> present = listEntries(o.text);
        std::wstring result = o.text;
        for (const auto& entry : listEntries(value)) {
            bool found = false;
            for (const auto& p : present) {
                if (p == entry) {
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
            if (!result.empty() && result.back() != L';')
                result += L';';
            result += entry;
            present.push_back(entry);
        }
        if (result != o.text) {
            o.text = result;
            o.isSet = true;
            o.hasRunValue = false;
        }
    }
    pushBound(o);
    return static_cast<int>(o.id);
}

// ---------------------------------------------------------------------------------
// File operations

int ConfigurationOptions::readCfg() {
    AutoCriticalSection guard(lock_);
    if (configFile_.empty())
        configFile_ = getConfigFile();
    __trace__.info(L"Reading configuration from '%ls'", configFile_);
    bool opened = false;
    const int status = readConfigFile(configFile_, options_, opened);
    if (opened)
        configRead_ = true;
    return status;
}

int ConfigurationOptions::_readCfg(const std::wstring& path, std::vector<Option>& list) {
    bool opened = false;
    return readConfigFile(path, list, opened);
}

int ConfigurationOptions::_writeCfg(const std::wstring& path, const std::vector<Option>& list) {
    __trace__.info(L"Writing configuration to %ls", path);
    return storeFile(path, WS2S(renderConfig(list)));
}

int ConfigurationOptions::writeCfg() {
    AutoCriticalSection guard(lock_);
    return _writeCfg(configFile_, options_);
}

bool ConfigurationOptions::setNumberForRun(unsigned int id, int value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, id);
    if (it == options_.end())
        return false;
    Option& o = *it;
    if (!o.hasRunValue) {
        o.committedNumber = o.number;
        o.committedText = o.text;
        o.committedIsSet = o.isSet;
        o.hasRunValue = true;
    }
    o.number = value;
    o.text = T2WS(value);
    pushBound(o);
    return true;
}

bool ConfigurationOptions::setTextForRun(unsigned int id, const std::wstring& value) {
    AutoCriticalSection guard(lock_);
    auto it = _modifyOption(options_, id);
    if (it == options_.end())
        return false;
    Option& o = *it;
    if (!o.hasRunValue) {
        o.committedNumber = o.number;
        o.committedText = o.text;
        o.committedIsSet = o.isSet;
        o.hasRunValue = true;
    }
    o.text = value;
    pushBound(o);
    return true;
}

int ConfigurationOptions::writeCfgOnlyOption(const std::wstring& key, const std::wstring& value) {
    return commitOneOption(key, value, false);
}

int ConfigurationOptions::appendCfgOnlyOption(const std::wstring& key, const std::wstring& value) {
    return commitOneOption(key, value, true);
}

int ConfigurationOptions::commitOneOption(const std::wstring& key, const std::wstring& value, bool append) {
    // The lock is held across the whole read-modify-write, so concurrent commits of
    // different options through this store all end up in the file.
    AutoCriticalSection guard(lock_);
    const std::wstring path = configFile_.empty() ? getConfigFile() : configFile_;
    std::vector<Option> scratch(defaultOptionTable());
    if (fileMissing(path)) {
        __trace__.debug(L"Configuration file %ls does not exist yet, starting from the default values", path);
    } else if (_readCfg(path, scratch) != 0) {
        __trace__.error(L"Cannot read configuration file %ls", path);
        return 1;
    }
    const int result = _setOptionGeneric(scratch, key, value, append);
    if (result == -1 || result == 1) {
        __trace__.error(L"Cannot write configuration option '%ls'", key);
        return 1;
    }
    if (_writeCfg(path, scratch) != 0)
        return 1;
    __trace__.info(L"Successfully committed configuration file with option '%ls'", key);
    return 0;
}

int ConfigurationOptions::verifyConfigFile(const std::wstring& path) {
    std::vector<Option> scratch(defaultOptionTable());
    return _readCfg(path, scratch);
}

std::wstring optionValueForLog(const std::wstring& key, const std::wstring& value) {
    const std::wstring k = lower(key);
    if (k == L"password" || k == L"proxyserveruser" || k == L"proxyserverpassword")
        return L"***";
    // scheme://user:password@host/...: the credentials go.
    const size_t scheme = value.find(L"://");
    const size_t start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t end = value.find_first_of(L"/?#", start);
    const size_t at = value.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end);
    if (at != std::wstring::npos && at >= start)
        return value.substr(0, start) + L"***" + value.substr(at);
    return value;
}

std::wstring ConfigurationOptions::toString(Trace* trace) const {
    Trace& out = trace != nullptr ? *trace : __trace__;
    out.debug(L"Configuration options in the list:");
    std::wstring result;
    int lines = 0;
    {
        AutoCriticalSection guard(lock_);
        for (const auto& o : options_) {
            if (!o.isWritten || o.key.empty())
                continue;
            const std::wstring line = o.key + L"=" + (o.isNumeric ? T2WS(o.number) : o.text);
            const std::wstring logged =
                o.key + L"=" + optionValueForLog(o.key, o.isNumeric ? T2WS(o.number) : o.text);
            if (trace != nullptr)
                trace->info(L"%ls", logged);
            else
                __trace__.debug(L"%ls", logged);
            result += line + L"\n";
            ++lines;
        }
    }
    out.debug(L"Configuration options:%d options", lines);
    if (trace != nullptr)
        trace->explain(L"Configuration options size:%d", static_cast<int>(result.size()));
    return result;
}

unsigned int ConfigurationOptions::setCfgContent(const std::wstring& content) {
    AutoCriticalSection guard(lock_);
    const std::wstring path = configFile_.empty() ? getConfigFile() : configFile_;
    if (content.find(L'\0') != std::wstring::npos) {
        __trace__.error(L"The new configuration holds NUL characters and is not stored");
        return 1;
    }
    // The text must read without complaint before it replaces the file.
    const std::string bytes = WS2S(content);
    std::istringstream in(bytes);
    std::vector<Option> scratch(defaultOptionTable());
    int accepted = 0;
    const int status = parseLines(in, scratch, accepted);
    if (status != 0) {
        __trace__.error(L"The new configuration has invalid entries and is not stored");
        return 1;
    }
    __trace__.debug(L"The new configuration is valid: %d options", accepted);
    return storeFile(path, bytes) == 0 ? 0 : 2;
}
