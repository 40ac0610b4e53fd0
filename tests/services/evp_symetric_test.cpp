/*
 * Tests EVPSymetric, which turns a pass phrase into a cipher key and IV and encrypts text to raw
 * bytes or to Base64. A parameterised suite checks fixed vectors in both directions. The plain
 * tests check output sizes at each block boundary, that a wide phrase means its UTF-8 bytes, that
 * zero bytes in cipher text survive Base64, and that decrypted text stops at its first zero byte.
 * They also check that copies and assignments keep their own context and that SetKeyOnly keeps the
 * IV. Damaged or wrongly keyed input must return 1 and leave the output string as it was.
 */
#include "kitbase/services/evp_symetric.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "kitbase/core/base64.h"

namespace {

// Exactly 32 bytes, so the whole phrase becomes the key with nothing zero-filled or cut off.
const std::string kPhrase32 = "0123456789abcdef0123456789abcdef";

// Known answers of AES-256-CBC with PKCS#7 padding, key = the first 32 bytes of the
// phrase (zero-filled), IV = the first 16 bytes of the key (all zero for an empty
// phrase); computed with `openssl enc -aes-256-cbc -K ... -iv ...`.
struct KnownAnswer {
    const char* name;
    std::string phrase;
    std::string plain;
    std::string base64;
};

// gtest calls this to print a failing parameter, so a failure shows the case name instead of the
// struct's raw bytes.
void PrintTo(const KnownAnswer& c, std::ostream* os) {
    *os << c.name;
}

class KnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(KnownAnswers, EncryptGivesTheVectorAndDecryptGivesThePlainTextBack) {
    const KnownAnswer& c = GetParam();
    EVPSymetric cipher(c.phrase);
    std::string base64;
    // ASSERT rather than EXPECT, so a failed encryption stops the test before an empty result is
    // compared with the vector.
    ASSERT_EQ(0, cipher.EncryptTextB64(c.plain, base64));
    EXPECT_EQ(c.base64, base64);
    // Starts non-empty: for the empty-text case the expected result is "", so DecryptTextB64 must
    // replace the string, not append to it or leave it.
    std::string plain = "previous";
    ASSERT_EQ(0, cipher.DecryptTextB64(c.base64, plain));
    EXPECT_EQ(c.plain, plain);
}

// The last argument names each instance after its name field, so a failure reads as, for example,
// Aes256Cbc/KnownAnswers.…/Phrase32.
INSTANTIATE_TEST_SUITE_P(
    Aes256Cbc, KnownAnswers,
    ::testing::Values(KnownAnswer{"Phrase32", kPhrase32, "Hello, world!", "cN4bg6UTm8ONjGi2I3FVVw=="},
                      KnownAnswer{"EmptyTextIsOnePaddingBlock", kPhrase32, "", "OK6Do+3SKnHs8pZTnd9zIA=="},
                      KnownAnswer{"LongerPhraseUsesFirst32Bytes", kPhrase32 + "ignored tail", "abc",
                                  "8i/78fXGKXul18RKAZ88kw=="},
                      KnownAnswer{"ShortPhraseIsZeroFilled", "secret",
                                  "The quick brown fox jumps over the lazy dog",
                                  "ungh4NCVgM1iT7hZt+2JZlgiShAAQ+WrbdWXX1k7AO4250rRINnV4YY15Vcg2SPB"},
                      KnownAnswer{"EmptyPhraseIsAllZeroKeyAndIv", "", "abc", "k3nBefZLfyFTjUOuYwSDjg=="}),
    [](const ::testing::TestParamInfo<KnownAnswer>& info) { return std::string(info.param.name); });

TEST(EVPSymetric, EmptyTextEncryptsToOneBlockOf24Base64Characters) {
    EVPSymetric cipher(kPhrase32);
    std::string raw;
    ASSERT_EQ(0, cipher.EncryptText("", raw));
    // PKCS#7 always pads, so an empty text becomes one full block of 16 padding bytes; 16 bytes
    // are 6 Base64 groups of 4 characters with padding, which gives 24.
    EXPECT_EQ(16u, raw.size());
    std::string base64;
    ASSERT_EQ(0, cipher.EncryptTextB64("", base64));
    EXPECT_EQ(24u, base64.size());
}

TEST(EVPSymetric, WidePhraseIsItsUtf8Bytes) {
    // "\xc3\xa4" is the UTF-8 form of U+00E4, so both objects should derive the same key and IV
    // and give the same cipher text.
    EVPSymetric narrow(std::string("p\xc3\xa4ss"));
    EVPSymetric wide(std::wstring(L"p\u00e4ss"));
    std::string a, b;
    ASSERT_EQ(0, narrow.EncryptText("text", a));
    ASSERT_EQ(0, wide.EncryptText("text", b));
    EXPECT_EQ(a, b);
}

TEST(EVPSymetric, RoundTripsOfTextsOfEveryBlockBoundary) {
    EVPSymetric cipher(std::string("round trip phrase"));
    // These lengths cover each padding case: 15 gets 1 pad byte and becomes 16, 16 gets a whole
    // pad block and becomes 32, 17 becomes 32, and 33 becomes 48.
    for (size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u}) {
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        std::string raw, back;
        ASSERT_EQ(0, cipher.EncryptText(text, raw)) << length;
        // For example, 1000 / 16 = 62 with 8 left over, so (62 + 1) * 16 = 1008 bytes.
        EXPECT_EQ((length / 16 + 1) * 16, raw.size()) << length;
        ASSERT_EQ(0, cipher.DecryptText(raw, back)) << length;
        EXPECT_EQ(text, back) << length;
    }
}

TEST(EVPSymetric, CipherTextWithZeroBytesSurvivesBase64RoundTrip) {
    EVPSymetric cipher(kPhrase32);
    // Find a text whose cipher text holds a zero byte.
    std::string text, raw;
    // Tries texts "text 0", "text 1", … until the raw cipher text holds a zero byte; the cap turns
    // a search that never ends into a failure.
    for (int i = 0; raw.find('\0') == std::string::npos; ++i) {
        ASSERT_LT(i, 100000);
        text = "text " + std::to_string(i);
        ASSERT_EQ(0, cipher.EncryptText(text, raw));
    }
    std::string base64, back;
    ASSERT_EQ(0, cipher.EncryptTextB64(text, base64));
    // Comparing with the Base64 of the whole raw string proves EncryptTextB64 encodes past the
    // zero byte instead of stopping there.
    EXPECT_EQ(Base64::encode(raw), base64);
    ASSERT_EQ(0, cipher.DecryptTextB64(base64, back));
    EXPECT_EQ(text, back);
}

TEST(EVPSymetric, DecryptedTextEndsBeforeItsFirstZeroByte) {
    EVPSymetric cipher(kPhrase32);
    std::string raw, back;
    // The length argument keeps the embedded zero; a plain literal would give a std::string of
    // just "front".
    ASSERT_EQ(0, cipher.EncryptText(std::string("front\0back", 10), raw));
    ASSERT_EQ(0, cipher.DecryptText(raw, back));
    // All 10 bytes were encrypted, but the text handed back ends at the first zero byte.
    EXPECT_EQ("front", back);
}

TEST(EVPSymetric, CopiesEncryptAlikeAndOutliveTheirSource) {
    auto source = std::make_unique<EVPSymetric>(kPhrase32);
    EVPSymetric copy(*source);
    EVPSymetric assigned(std::string("other"));
    // assigned was built from another phrase, so equal output below shows that assignment replaced
    // its key and IV.
    assigned = *source;
    std::string a, b, c;
    ASSERT_EQ(0, source->EncryptText("same text", a));
    ASSERT_EQ(0, copy.EncryptText("same text", b));
    ASSERT_EQ(0, assigned.EncryptText("same text", c));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // Each copy has its own cipher context: the source's end frees only its own.
    source.reset();
    std::string back;
    ASSERT_EQ(0, copy.DecryptText(a, back));
    EXPECT_EQ("same text", back);
    ASSERT_EQ(0, assigned.DecryptText(a, back));
    EXPECT_EQ("same text", back);
}

TEST(EVPSymetric, SetKeyOnlyChangesTheKeyButNotTheIv) {
    EVPSymetric changed(kPhrase32);
    // 32 bytes long, so it is the entire new key.
    changed.SetKeyOnly("another key of exactly 32 bytes!");
    std::string raw, back;
    ASSERT_EQ(0, changed.EncryptText("payload", raw));

    // The same key with the old IV decrypts it; the new phrase's own IV does not
    // give the same first block.
    EVPSymetric fresh(std::string("another key of exactly 32 bytes!"));
    std::string freshRaw;
    ASSERT_EQ(0, fresh.EncryptText("payload", freshRaw));
    // fresh takes its IV from the new phrase, while changed still uses the IV from kPhrase32, so
    // the two cipher texts differ.
    EXPECT_NE(freshRaw, raw);
    EVPSymetric oldIv(kPhrase32);
    oldIv.SetKeyOnly("another key of exactly 32 bytes!");
    // The same key together with the old IV must give back the text.
    ASSERT_EQ(0, oldIv.DecryptText(raw, back));
    EXPECT_EQ("payload", back);
}

TEST(EVPSymetric, ShortKeyOnlyIsZeroFilled) {
    EVPSymetric a(kPhrase32);
    a.SetKeyOnly("k");
    EVPSymetric b(kPhrase32);
    // "k" and "k" followed by three zero bytes must give the same key, which shows that a short
    // key is filled up with zero bytes.
    b.SetKeyOnly(std::string("k\0\0\0", 4));
    std::string ra, rb;
    ASSERT_EQ(0, a.EncryptText("x", ra));
    ASSERT_EQ(0, b.EncryptText("x", rb));
    EXPECT_EQ(ra, rb);
}

struct BadInput {
    const char* name;
    std::string base64;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class DamagedCipherText : public ::testing::TestWithParam<BadInput> {};

TEST_P(DamagedCipherText, FailsAndLeavesTheOutTextAlone) {
    EVPSymetric cipher(kPhrase32);
    std::string plain = "untouched";
    // 1 is the failure code, as opposed to 0 for success.
    EXPECT_EQ(1, cipher.DecryptTextB64(GetParam().base64, plain));
    EXPECT_EQ("untouched", plain);
}

// "*" is not a Base64 character; 20 Base64 characters decode to 15 bytes, less than one 16-byte
// block; the last vector decrypts under kPhrase32 to invalid padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCipherText,
    ::testing::Values(BadInput{"NotBase64", "cN4bg6UT*8ONjGi2I3FVVw=="}, BadInput{"Empty", ""},
                      BadInput{"TruncatedBlock", "cN4bg6UTm8ONjGi2I3FV"},
                      // "abc" under the all-zero key: decrypted with another key the padding is wrong.
                      BadInput{"WrongKey", "k3nBefZLfyFTjUOuYwSDjg=="}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(EVPSymetric, WrongKeyFailsWithTheRawForm) {
    EVPSymetric writer(kPhrase32);
    // A different phrase gives another key, and the test expects the padding check on the last
    // block to reject what it decrypts.
    EVPSymetric reader(std::string("a different pass phrase"));
    std::string raw, plain = "untouched";
    ASSERT_EQ(0, writer.EncryptText("a secret of some length", raw));
    EXPECT_EQ(1, reader.DecryptText(raw, plain));
    EXPECT_EQ("untouched", plain);
}

}  // namespace
