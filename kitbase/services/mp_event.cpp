#include "kitbase/services/mp_event.h"

#include <cstdio>
#include <ctime>

namespace {

// A JSON string literal of `text`.
std::wstring quoted(const std::wstring& text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        switch (c) {
            case L'"':
                out += L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\b':
                out += L"\\b";
                break;
            case L'\f':
                out += L"\\f";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\t':
                out += L"\\t";
                break;
            default:
                if (c < 0x20) {
                    wchar_t code[8];
                    swprintf(code, 8, L"\\u%04x", static_cast<unsigned int>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    out += L'"';
    return out;
}

std::wstring member(const std::wstring& key, const std::wstring& value) {
    return quoted(key) + L": " + quoted(value);
}

}  // namespace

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
    if (!inner.empty() && !props.empty())
        inner += L",";
    out += inner + props;
    return out + L"}}";
}
