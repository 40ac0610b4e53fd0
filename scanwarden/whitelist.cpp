/*
 * Keeps the process-wide set of excluded paths and answers whether a path falls under one of them.
 * add normalises one entry: it refuses wildcards, expands a leading %NAME% from the environment,
 * requires an absolute result, trims trailing slashes, and lets the set drop duplicates. addList
 * feeds add one item or a ';'-separated list under the mutex, since add expects the caller to hold
 * it. isWhitelisted takes the mutex itself and checks the path and each of its ancestor folders.
 */
#include "scanwarden/whitelist.h"

#include <cstdlib>
#include <vector>

#include "kitbase/core/folders.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"

// The process environment, walked only when a name is not found with its exact spelling.
extern char** environ;

namespace {

// The longest value kept, in wide characters; longer values are cut, not refused.
constexpr size_t kMaxEnvironmentValue = 1024;

// The value of an environment variable; names are matched as given first, then without
// regard to case (configuration files name them the way Windows users write them).
std::wstring environmentValue(const std::wstring& name) {
    if (name.empty())
        return std::wstring();
    const std::string narrow = WS2S(name);
    // The exact-spelling lookup comes first; only when it fails is the whole environment scanned.
    if (const char* value = std::getenv(narrow.c_str()))
        return S2WS(value).substr(0, kMaxEnvironmentValue);
    const std::string wanted = lower(narrow);
    // Entries without '=' are skipped, and the first name that matches without regard to case
    // wins. With both Path and PATH set, the one found depends on their order in the environment.
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        const std::string entry(*item);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos && lower(entry.substr(0, equals)) == wanted)
            return S2WS(entry.substr(equals + 1)).substr(0, kMaxEnvironmentValue);
    }
    return std::wstring();
}

// Cuts trailing separators, so "/tmp/" and "/tmp" are one entry; the root stays "/".
void dropTrailingSeparators(std::wstring& path) {
    while (path.size() > 1 && path.back() == L'/')
        path.pop_back();
}

}  // namespace

// A function-local static, so the list is constructed once even when the first calls race.
_Whitelist& _Whitelist::instance() {
    static _Whitelist whitelist;
    return whitelist;
}

size_t _Whitelist::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

bool _Whitelist::add(const std::wstring& given) {
    std::wstring entry = given;

    // Wildcards are not supported: an entry containing '*' or '?' is refused as a whole.
    if (entry.find_first_of(L"*?") != std::wstring::npos) {
        __trace__.error(L"Exception list: Ignoring string because an invalid character was found:%ls", entry);
        return false;
    }

    if (entry.find(L'%') != std::wstring::npos) {
        // close is the position of the second '%'; for "%" alone there is none. For example,
        // "%HOME" is not terminated and "a%b" does not start with '%'. "%%x" gives an empty name,
        // for which environmentValue returns nothing. All three are refused.
        const size_t close = entry.size() > 1 ? entry.find(L'%', 1) : std::wstring::npos;
        if (entry[0] != L'%' || close == std::wstring::npos) {
            // A '%' that does not open the entry leaves no valid name to look up.
            if (entry[0] == L'%') {
                __trace__.error(L"Exception list: Ignoring invalid environment string (not terminated):%ls",
                                entry);
                return false;
            }
            __trace__.error(L"Exception list: Ignoring invalid environment string (not found):%ls", entry);
            return false;
        }
        // The name as written (environment names are case-sensitive here).
        const std::wstring name = given.substr(1, close - 1);
        const std::wstring value = environmentValue(name);
        // An unset variable and an empty one are treated alike: the entry is refused.
        if (value.empty()) {
            __trace__.error(L"Exception list: Ignoring invalid environment string (not found):%ls", entry);
            return false;
        }
        __trace__.debug(L"Found environment string: %ls", value);
        const std::wstring& expanded = value;
        __trace__.debug(L"Expanded environment variable '%ls' to '%ls'", name, expanded);
        const std::wstring finalPath = createPath(expanded, entry.substr(close + 1));
        __trace__.debug(L"Final path with expanded env. variable '%ls' to '%ls'", entry, finalPath);
        entry = finalPath;
    }

    // Checked after expansion, so a variable whose value is relative makes the entry relative too.
    if (entry.empty() || entry[0] != L'/') {
        __trace__.error(L"Exception list: Ignoring string because a relative path was found:%ls", entry);
        return false;
    }
    // For example, "/tmp///" is stored as "/tmp" and "//" as "/". The root alone is still
    // accepted, only with a warning.
    dropTrailingSeparators(entry);
    if (entry == L"/")
        __trace__.warning(
            L"Attention: Are you trying to whitelist an entire drive or server ? This can be dangerous! "
            L"Path:%ls",
            entry);

    // The set refuses an entry already present, so adding a duplicate returns false.
    if (entries_.insert(entry).second) {
        __trace__.debug(L"Object %ls was added in the whitelist", entry);
        return true;
    }
    __trace__.debug(L"Object %ls was NOT added in the whitelist", entry);
    return false;
}

// The result means different things by form: for a single item it is 1 or 0, and for a list it is
// the total size of the set, earlier entries included.
size_t _Whitelist::addList(const std::wstring& text) {
    if (text.empty())
        return 0;
    // Without ';' the whole text is one entry; it is added under the mutex because add requires
    // it.
    if (text.find(L';') == std::wstring::npos) {
        std::lock_guard<std::mutex> guard(mutex_);
        return add(text) ? 1 : 0;
    }
    const std::vector<std::wstring> parts = split(text, L';');
    if (parts.empty()) {
        __trace__.error(L"Add to whitelist can not split the object list");
        return 0;
    }
    __trace__.debug(L"Adding %d elements in the whitelist", static_cast<int>(parts.size()));
    // One lock covers the whole list, so a concurrent isWhitelisted sees either none or all of
    // these items.
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::wstring& part : parts) {
        // Empty items (";;") say nothing; they are not relative paths.
        if (!part.empty())
            add(part);
    }
    __trace__.debug(L" %d Objects added in the whitelist:", static_cast<int>(entries_.size()));
    return entries_.size();
}

bool _Whitelist::isWhitelisted(const std::wstring& path, Trace* scanLog) const {
    // An empty path is never excluded, even when "/" is an entry.
    if (path.empty())
        return false;
    {
        // The first lock only answers an empty set at once. It is released so the scan log is
        // written without the mutex held.
        std::lock_guard<std::mutex> guard(mutex_);
        if (entries_.empty())
            return false;
    }
    if (scanLog != nullptr)
        scanLog->explain(L"Whitelist: checking Object '%ls'", path);

    // Paths compare as the file system compares names: case-sensitively.
    const std::wstring_view view(path);
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Candidates: the path itself and each of its folders (the prefixes that end
        // right before a separator), the root included.
        found = entries_.count(view) != 0;
        for (size_t i = 0; !found && i < view.size(); ++i) {
            if (view[i] != L'/')
                continue;
            // A separator at index 0 stands for the root, which is stored as "/" rather than as an
            // empty prefix.
            const std::wstring_view folder = view.substr(0, i == 0 ? 1 : i);
            found = entries_.count(folder) != 0;
        }
    }
    if (found) {
        if (scanLog != nullptr)
            scanLog->debug(L"Object %ls not scanned because it was found in the whitelist:", path);
        else
            __trace__.debug(L"Object %ls not scanned because it was found in the whitelist:", path);
        return true;
    }
    if (scanLog != nullptr)
        scanLog->explain(L"Object %ls not found in the whitelist:", path);
    return false;
}
