// The engine's UTF-8 <-> wide conversion: plain ASCII, mixed text and broken input.
#include "standins/engine/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineTextTest, ConvertsBothWays) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
    };
    // Each case is checked in both directions, so the encoder and the decoder must each reproduce
    // the other's input exactly.
    const Case cases[] = {
        {"empty", L"", ""},
        {"ascii", L"/tmp/a b/c.txt", "/tmp/a b/c.txt"},
        {"two bytes after ascii", L"/tmp/caf\u00e9", "/tmp/caf\xc3\xa9"},
        {"three bytes first", L"\u20ac/x", "\xe2\x82\xac/x"},
        {"four bytes", L"a\U0001F600b",
         "a\xf0\x9f\x98\x80"
         "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::toUtf8(c.wide), c.utf8) << c.name;
        EXPECT_EQ(qv::fromUtf8(c.utf8), c.wide) << c.name;
    }
}

TEST(EngineTextTest, BrokenInputBecomesReplacementCharacters) {
    // A lone 0xD800 and a value above 0x10FFFF have no valid encoding, so each becomes U+FFFD,
    // which is EF BF BD in UTF-8.
    EXPECT_EQ(qv::toUtf8(std::wstring(L"ab") + static_cast<wchar_t>(0xD800)), "ab\xef\xbf\xbd");
    EXPECT_EQ(qv::toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
    EXPECT_EQ(qv::fromUtf8("ab\xff"
                           "c"),
              L"ab\uFFFDc");
    EXPECT_EQ(qv::fromUtf8("ab\xc3"), L"ab\uFFFD");          // cut short
    // The two-byte overlong form of NUL yields one replacement per byte, and decoding then
    // continues with "z".
    EXPECT_EQ(qv::fromUtf8("\xc0\x80z"), L"\uFFFD\uFFFDz");  // overlong
}

}  // namespace
