#pragma once
// One analytics event: its name, the machine's identity, the project token, the time
// it was made and its properties, with the two JSON forms the analytics service takes
// (a tracked event and a user-profile update). Keys and values are written as JSON
// strings with `"`, `\` and control characters escaped.
#include <cstdint>
#include <map>
#include <string>

#include "kitbase/export.h"

class KITBASE_API MP_Event {
public:
    // Empty texts and properties; the time is now.
    MP_Event();

    // "$distinct_id"/"distinct_id", "$name"/"name", "$token"/"token" and "$ip"/"ip"
    // set the matching field; any other key sets (or replaces) a property.
    void add(const std::wstring& key, const std::wstring& value);

    // { "event": name,"properties": {"distinct_id": ...,"token": ...,"time": t,...}}
    std::wstring ToStringProperties() const;
    // { "$distinct_id": ...,"$token": ...,"$set": {"name": ...,...}}
    std::wstring ToStringIdentify() const;

    std::wstring name;
    std::wstring distinct_id;
    std::wstring ip;  // carried, never written
    std::wstring token;
    int64_t time = 0;  // seconds since 1970
    std::map<std::wstring, std::wstring> properties;

private:
    // The property members in key order, separated by ",".
    std::wstring ToStringGeneric() const;
};
