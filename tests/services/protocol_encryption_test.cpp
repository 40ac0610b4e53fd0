/*
 * Checks the protocol vocabulary and the Base64 text scrambler used on the service's command
 * channel. Compile-time checks set the keyword count, both ends of the keyword list, and the token
 * and salt lengths. The run-time tests compare every constant with its text, the keyword list with
 * its order, and the token with its grouped shape. The scrambler is used only through
 * EncryptTextB64 and DecryptTextB64, covering a known vector, round trips over all 256 byte
 * values, key repetition, wide keys taken as UTF-8, and refusals that return 1 and leave the
 * output string alone.
 */
#include "kitbase/services/protocol_encryption.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/command_thread_base.h"
#include "kitbase/services/protocol_vocabulary.h"

namespace {

// The constants are compile-time values: usable from any static initialiser.
static_assert(QLM_PROTO_COMMANDS.size() == 44);
// Checking front and back pins both ends of the list, so an entry added or moved at either end
// fails the build rather than a test.
static_assert(std::string_view(QLM_PROTO_COMMANDS.front()) == "SETCFG");
static_assert(std::string_view(QLM_PROTO_COMMANDS.back()) == "PONG");
// 35 is the four groups of 8, 4, 8 and 12 characters plus three dashes; TokenAndSalt checks the
// same shape again at run time.
static_assert(std::wstring_view(mytoken).size() == 35);
static_assert(std::string_view(SALT_A).size() == 64);

// Initialised dynamically at load, before main: sees the full vocabulary.
const std::vector<std::string> kEarlyCopy(QLM_PROTO_COMMANDS.begin(), QLM_PROTO_COMMANDS.end());
// Copies the class member rather than the free constant, so TokenAndSalt can show that both hold
// the same text, even when read during static initialisation.
const std::wstring kEarlyToken = CommandThreadBase::MYTOKEN;

TEST(ProtocolVocabularyTest, ConstantsHaveTheirTexts) {
    // The table also covers response and error texts, which are not in QLM_PROTO_COMMANDS, and
    // NOTIFY, which has a constant but, as KeywordListInItsOrder shows, is not a keyword.
    const std::vector<std::pair<const char*, const char*>> table = {
        {CMD_COMMIT, "COMMIT"},
        {CMD_DISABLE_OA, "DISABLEOA"},
        {CMD_ENABLE_OA, "ENABLEOA"},
        {CMD_GETALERTS, "GETALERTS"},
        {CMD_GETALLINFOS, "GETALLINFOS"},
        {CMD_GETALLINFOS_JSON, "GETALLINFOS_JSON"},
        {CMD_GETBASICINFOS, "GETBASICINFOS"},
        {CMD_GETCFG, "GETCFG"},
        {CMD_GETCOMPNAME, "GETCOMPNAME"},
        {CMD_GETINFOS, "GETINFOS"},
        {CMD_GETIP, "GETIP"},
        {CMD_GETLASTALERT, "GETLASTALERT"},
        {CMD_GETLASTUPDATE, "GETLASTUPDATE"},
        {CMD_GETLOG, "GETLOG"},
        {CMD_GETLONGSTATS, "GETLONGSTATS"},
        {CMD_GETMAC, "GETMAC"},
        {CMD_GETMASCHINEID, "GETMASCHINEID"},
        {CMD_GETPASS, "GETPASS"},
        {CMD_GETQUAINFO, "GETQUAINFO"},
        {CMD_GETQUAINFO_JSON, "GETQUAINFO_JSON"},
        {CMD_GETQUALIST, "GETQUALIST"},
        {CMD_GETQUALIST_JSON, "GETQUALIST_JSON"},
        {CMD_GETQUICKQUAINFO, "GETQUICKQUAINFO"},
        {CMD_GETQUICKQUAINFO_JSON, "GETQUICKQUAINFO_JSON"},
        {CMD_GETSCANSTATUS, "GETSCANSTATUS"},
        {CMD_GETSTATS, "GETSTATS"},
        {CMD_GET_OA, "GETOA"},
        {CMD_NOTIFY, "NOTIFY"},
        {CMD_PING, "PING"},
        {CMD_PONG, "PONG"},
        {CMD_QUADELETE, "QUADELETE"},
        {CMD_QUADELETEALL, "QUADELETEALL"},
        {CMD_QUARESCAN, "QUARESCAN"},
        {CMD_QUARESTORE, "QUARESTORE"},
        {CMD_RESETDETECTIONS, "RESETDETECTIONS"},
        {CMD_SCAN, "SCAN"},
        {CMD_SCAN_CURRENT_USER, "SCAN-USER"},
        {CMD_SCAN_FOLDER, "SCAN-FOLDER"},
        {CMD_SCAN_FOLDER_PLAIN, "SCAN-FOLDER_PLAIN"},
        {CMD_SCAN_FULL, "SCAN-FULL"},
        {CMD_SCAN_QUICK, "SCAN-QUICK"},
        {CMD_SETCFG, "SETCFG"},
        {CMD_SETPASS, "SETPASS"},
        {CMD_STARTUPD, "STARTUPD"},
        {CMD_STOP_SCAN, "STOP-SCAN"},
        {OK, "OK"},
        {RESP_ON, "ON"},
        {RESP_OFF, "OFF"},
        {MSG_NO_SCAN, "NO_SCAN_RUNNING"},
        {ERR_SCAN_STOPPED, "SCAN_STOPPED"},
        {ERR_INFECTED, "INFECTED"},
        {ERR_CANTRESCANFILE, "ERR:CANT_RESCAN_FILE"},
        {ERR_CANTRESTOREFILE, "ERR:CANT_RESTORE_FILE"},
        {ERR_CANT_GETOPTION, "ERR:CANT_GET_OPTION"},
        {ERR_CANT_LOAD_FILE, "ERR:CANT_LOAD_FILE"},
        {ERR_CANT_SAVE_FILE, "ERR:CANT_SAVE_FILE"},
        {ERR_CANT_SETOPTION, "ERR:CANT_SET_OPTION"},
        {ERR_CMD_NOTEXECUTED, "ERR:CMD_NOT_EXECUTED"},
        {ERR_INVALID_PARAMETER, "ERR:INVALID_PARAMETER"},
        {ERR_NOFILESFOUND, "ERR:NO_FILES_FOUND"},
        {ERR_NOTALLFILESDELETED, "ERR:NOT_ALL_FILES_DELETED"},
        {ERR_NO_SCAN, "ERR:NO_SCAN_RUNNING"},
        {ERR_PROTOCOL_ERROR, "ERR:PROTOCOL_MISMATCH"},
        {ERR_SCAN_IN_PROGRESS, "ERR:SCAN_IN_PROGRESS"},
        {ERR_UPDATE_IN_PROGRESS, "ERR:UPDATE_IN_PROGRESS"},
    };
    // EXPECT_STREQ compares contents rather than pointers, and a failure prints both strings.
    for (const auto& [constant, text] : table)
        EXPECT_STREQ(constant, text);
}

TEST(ProtocolVocabularyTest, KeywordListInItsOrder) {
    // The comparison with kEarlyCopy goes element by element, so a list with the same members in
    // another order fails.
    const std::vector<std::string> expected = {"SETCFG",
                                               "GETCFG",
                                               "GETINFOS",
                                               "GETMAC",
                                               "GETCOMPNAME",
                                               "GETIP",
                                               "GETSTATS",
                                               "GETLOG",
                                               "GETALERTS",
                                               "GETLONGSTATS",
                                               "GETBASICINFOS",
                                               "GETMASCHINEID",
                                               "GETALLINFOS",
                                               "GETALLINFOS_JSON",
                                               "GETLASTUPDATE",
                                               "GETLASTALERT",
                                               "GETSCANSTATUS",
                                               "SCAN-QUICK",
                                               "SCAN",
                                               "SCAN-FULL",
                                               "SCAN-FOLDER",
                                               "SCAN-FOLDER_PLAIN",
                                               "SCAN-USER",
                                               "STOP-SCAN",
                                               "GETOA",
                                               "ENABLEOA",
                                               "DISABLEOA",
                                               "GETQUALIST",
                                               "GETQUALIST_JSON",
                                               "GETQUAINFO",
                                               "GETQUAINFO_JSON",
                                               "GETQUICKQUAINFO",
                                               "GETQUICKQUAINFO_JSON",
                                               "QUADELETE",
                                               "QUADELETEALL",
                                               "QUARESTORE",
                                               "QUARESCAN",
                                               "STARTUPD",
                                               "COMMIT",
                                               "RESETDETECTIONS",
                                               "SETPASS",
                                               "GETPASS",
                                               "PING",
                                               "PONG"};
    EXPECT_EQ(kEarlyCopy, expected);
    // A set of 44 proves that all 44 keywords are distinct, which matches the static_assert count.
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 44u);
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).count("NOTIFY"), 0u);
}

TEST(ProtocolVocabularyTest, TokenAndSalt) {
    std::wstring token = mytoken;
    EXPECT_EQ(kEarlyToken, token);
    EXPECT_EQ(std::wstring(CommandThreadBase::MYTOKEN), token);
    ASSERT_EQ(token.size(), 35u);
    // Splitting on '-' must give four parts of 8, 4, 8 and 12 characters, which adds up to the 35
    // checked above once the three dashes are counted.
    const std::vector<size_t> groups = {8, 4, 8, 12};
    std::vector<std::wstring> parts = split(token, L'-');
    ASSERT_EQ(parts.size(), groups.size());
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(parts[i].size(), groups[i]) << i;
    // Only the length is checked: a 16-byte MD5 digest written in hex has 32 characters.
    EXPECT_EQ(MD5Text(token).size(), 32u);

    // The narrow salt is checked by value, and SALT must equal its wide form as converted by S2WS.
    EXPECT_STREQ(SALT_A, "9d3f0a6c1e7b52d8a4c06f9e3b1d7a25c8e40f6b2a9d13e7f05c8b6a4e2d1907");
    EXPECT_EQ(std::wstring(SALT), S2WS(SALT_A));
}

// A return of 0 means success; a nonzero return fails the calling test, but out is still returned
// as it stands.
std::string scramble(ProtocolEncryptionBase& s, const std::string& text) {
    std::string out;
    EXPECT_EQ(s.EncryptTextB64(text, out), 0u);
    return out;
}

// The same as scramble, for the reverse direction; the Base64 input may contain blanks and line
// breaks.
std::string unscramble(ProtocolEncryptionBase& s, const std::string& text) {
    std::string out;
    EXPECT_EQ(s.DecryptTextB64(text, out), 0u);
    return out;
}

TEST(ProtocolEncryptionTest, KnownVector) {
    ProtocolEncryptionBase s(std::string("a"));
    // With the one-byte key "a" the Base64 result is a known constant, so any change to the byte
    // transform, the key order or the Base64 step shows up here.
    EXPECT_EQ(scramble(s, "PING"), "NS4zLA==");
    EXPECT_EQ(unscramble(s, "NS4zLA=="), "PING");
    // A trailing line feed and blanks in the Base64 text are skipped.
    EXPECT_EQ(unscramble(s, " NS4z\r\nLA==\n"), "PING");
    // The index restarts for every text.
    EXPECT_EQ(scramble(s, "PING"), "NS4zLA==");
}

TEST(ProtocolEncryptionTest, EveryByteRoundTripsWithKeysOfSeveralLengths) {
    // The text holds all 256 byte values, including zero and 0xFF, and each must come back
    // unchanged.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // The keys have lengths 1, 1, 1, 3, 32 and 300 and include the edge bytes 0 and 0xFF; the
    // 300-byte key is longer than the 256-byte text.
    const std::vector<std::string> keys = {"a",   std::string(1, '\0'),   std::string(1, '\xFF'),
                                           "k3y", WS2S(MD5Text(mytoken)), std::string(300, 'z')};
    for (const std::string& key : keys) {
        ProtocolEncryptionBase s(key);
        std::string b64 = scramble(s, all);
        EXPECT_EQ(unscramble(s, b64), all) << key.size();
        // The copy must decrypt the same text, so everything the key needs must copy along with
        // the object.
        ProtocolEncryptionBase copy = s;
        EXPECT_EQ(unscramble(copy, b64), all);
    }
}

TEST(ProtocolEncryptionTest, KeyBytesRepeatFromTheStart) {
    // With key "ab" the scrambled bytes alternate between the two key bytes.
    ProtocolEncryptionBase s(std::string("ab"));
    // Decoding the Base64 gives back the raw scrambled bytes, so each byte can be compared with
    // the formula below.
    std::string raw = Base64::decode(scramble(s, std::string(5, '\0')));
    // Recomputes one scrambled byte as (data XOR (key - 1)) + 5, modulo 256. For a zero data byte
    // and key 'a' (0x61): 0 XOR 0x60 = 0x60, and 0x60 + 5 = 0x65.
    auto expect = [](unsigned char b, unsigned char k) {
        return static_cast<char>(static_cast<unsigned char>((b ^ static_cast<unsigned char>(k - 1)) + 5));
    };
    EXPECT_EQ(raw,
              std::string({expect(0, 'a'), expect(0, 'b'), expect(0, 'a'), expect(0, 'b'), expect(0, 'a')}));
}

TEST(ProtocolEncryptionTest, WideKeyIsItsUtf8) {
    ProtocolEncryptionBase wide(std::wstring(L"k\u00e9y"));
    ProtocolEncryptionBase narrow(std::string("k\xc3\xa9y"));
    EXPECT_EQ(scramble(wide, "some text"), scramble(narrow, "some text"));
}

TEST(ProtocolEncryptionTest, RefusalsLeaveTheOutputAlone) {
    ProtocolEncryptionBase s(std::string("a"));
    std::string out = "untouched";
    // An empty plain text and an empty Base64 text are both refused with 1.
    EXPECT_EQ(s.EncryptTextB64("", out), 1u);
    EXPECT_EQ(s.DecryptTextB64("", out), 1u);
    EXPECT_EQ(s.DecryptTextB64("NS4z*LA==", out), 1u);  // a character outside the alphabet
    EXPECT_EQ(s.DecryptTextB64("====", out), 1u);       // decodes to nothing
    EXPECT_EQ(out, "untouched");

    // An empty key is refused both ways.
    ProtocolEncryptionBase none(std::string{});
    EXPECT_EQ(none.EncryptTextB64("PING", out), 1u);
    EXPECT_EQ(none.DecryptTextB64("NS4zLA==", out), 1u);
    ProtocolEncryptionBase noneWide(std::wstring{});
    // A wide empty key ends in the same refusal as a narrow one.
    EXPECT_EQ(noneWide.EncryptTextB64("PING", out), 1u);
    // out still holds its first value after every refusal above, so a failing call never writes
    // partial output.
    EXPECT_EQ(out, "untouched");
}

}  // namespace
