/*
 * Converts between wide strings and UTF-8, and provides a few small string helpers; these are free
 * functions with no shared state. Both converters copy a leading run of ASCII unchanged and switch
 * to per-character encoding or decoding only from the first non-ASCII unit on. Neither conversion
 * fails: a code point with no UTF-8 form, or a malformed byte sequence, becomes U+FFFD. Each
 * wchar_t is taken as one whole code point, so surrogate values are replaced rather than paired.
 */
#include "text.h"

#include <cstdint>

namespace qv {

std::string toUtf8(std::wstring_view text) {
    // Paths are mostly plain ASCII: one byte per character.
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<uint32_t>(text[ascii]) < 0x80)
        ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i)
        out[i] = static_cast<char>(text[i]);
    if (ascii == text.size())
        return out;
    // The extra 8 bytes give room for a few multi-byte characters before the string has to grow;
    // longer output simply grows it.
    out.reserve(text.size() + 8);
    for (wchar_t wc : text.substr(ascii)) {
        auto c = static_cast<uint32_t>(wc);
        // Values above U+10FFFF and surrogates have no UTF-8 form, so each becomes U+FFFD, written
        // as the three bytes EF BF BD by the next branch.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A malformed sequence consumes only its first byte and yields one U+FFFD, and decoding resumes at
// the next byte: "\xC3(" gives U+FFFD then '('. The overlong "\xC0\x80" decodes to 0, which is
// below minimum[2] = 0x80, so it becomes two replacement characters, one for each byte.
std::wstring fromUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    std::wstring out(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i));
    if (i == text.size())
        return out;
    out.reserve(text.size());
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0;
        size_t len = 0;
        if (b < 0x80) {
            c = b, len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, len = 4;
        }
        // len stays 0 for a stray continuation byte or a lead byte F8 to FF; a sequence cut short
        // by the end of the text also fails here.
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80)
                ok = false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (ok) {
            static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = c >= minimum[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        if (!ok) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}

// Only space, tab, CR and LF are stripped, at both ends; other whitespace such as form feed stays.
std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

// Because the loop runs while start <= size, a trailing separator yields one last empty part,
// which trim leaves empty and which is then dropped: "a; ;b;" gives {"a", "b"}.
std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string part = trim(text.substr(start, end - start));
        if (!part.empty())
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// After trimming, at most 19 digits are allowed, so v stays below 10^19, which is less than 2^64,
// and cannot wrap; a 20-digit value is refused even if it would fit. Signs, inner blanks and empty
// text are refused, and value is left unchanged on every failure.
bool parseNumber(std::string_view text, uint64_t& value) {
    std::string t = trim(text);
    if (t.empty() || t.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

}  // namespace qv
