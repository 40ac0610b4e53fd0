/*
 * Builds the two JSON texts for one event from its fields and its property map; add routes the
 * reserved keys to fields, so they appear in fixed places instead of among the properties.
 */
#include "kitbase/services/mp_event.h"

#include <ctime>

#include "kitbase/core/strings.h"

namespace {

std::wstring member(const std::wstring& key, const std::wstring& value) {
    return jsonQuoted(key) + L": " + jsonQuoted(value);
}

}  // namespace

// The time is taken at construction, so a queued event keeps the moment it was made, not the
// moment it is sent.
MP_Event::MP_Event() : time(static_cast<int64_t>(::time(nullptr))) {}

void MP_Event::add(const std::wstring& key, const std::wstring& value) {
    if (key == L"$distinct_id" || key == L"distinct_id")
        distinct_id = value;
    else if (key == L"$name" || key == L"name")
        name = value;
    else if (key == L"$token" || key == L"token")
        token = value;
    else if (key == L"$ip" || key == L"ip")
        ip = value;
    else
        properties[key] = value;
}

std::wstring MP_Event::ToStringGeneric() const {
    std::wstring out;
    for (const auto& [key, value] : properties) {
        if (!out.empty())
            out += L",";
        out += member(key, value);
    }
    return out;
}

std::wstring MP_Event::ToStringProperties() const {
    std::wstring out = L"{ " + member(L"event", name) + L",\"properties\": {";
    out += member(L"distinct_id", distinct_id) + L"," + member(L"token", token) + L",";
    // The seconds are written as an unsigned 32-bit number.
    out += L"\"time\": " + std::to_wstring(static_cast<uint32_t>(time));
    const std::wstring props = ToStringGeneric();
    if (!props.empty())
        out += L"," + props;
    return out + L"}}";
}

std::wstring MP_Event::ToStringIdentify() const {
    std::wstring out = L"{ " + member(L"$distinct_id", distinct_id) + L"," + member(L"$token", token);
    out += L",\"$set\": {";
    std::wstring inner;
    if (!name.empty())
        inner = member(L"name", name);
    const std::wstring props = ToStringGeneric();
    // The comma is added only when both a name and properties are present; an event with neither
    // gives "$set": {}.
    if (!inner.empty() && !props.empty())
        inner += L",";
    out += inner + props;
    return out + L"}}";
}
