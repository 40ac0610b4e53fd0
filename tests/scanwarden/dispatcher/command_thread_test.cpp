// The dispatcher's helpers, the scrambled command object's key and unscrambling, the
// forwarding of "wf_" requests to a web-filter service, and detached program starts.
#include "scanwarden/command_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_targets.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/protocol_encryption.h"
#include "scanwarden/webfilter_client.h"
#include "support/test_root.h"

using namespace std::chrono_literals;

namespace {

// Polls the condition every 10 ms, so the default 500 steps give up after about five seconds, and
// returns true as soon as the condition holds.
bool waitFor(const std::function<bool()>& condition, int steps = 500) {
    for (int i = 0; i < steps; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A web-filter service: answers every request with "wf:" and the request.
class FakeWebFilter : public CommandThreadBase {
public:
    // Runs for each request the listener receives, with the text in request. It records the text
    // under the lock because the test reads requests from another thread, and sets answer to "wf:"
    // plus the request, so "status" gives "wf:status".
    unsigned int handleCommand() override {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        answer = "wf:" + request;
        return 0;
    }
    std::mutex lock;
    std::vector<std::string> requests;
};

}  // namespace

TEST(CommandHelpers, SplitCommandAtTheFirstBlank) {
    struct Case {
        std::string request;
        unsigned int result;
        std::string command, argument;
    } cases[] = {
        {"", 2, "keep", "keep"},
        {"PING", 0, "PING", ""},
        {"SCAN-FOLDER_PLAIN /a b/c", 1, "SCAN-FOLDER_PLAIN", "/a b/c"},
        {"NOTIFY ", 1, "NOTIFY", ""},
        {"NOTIFY  two", 1, "NOTIFY", " two"},
    };
    // Each case starts command and argument at "keep". An empty request returns 2 and leaves both
    // untouched. A request without a blank returns 0, with the whole text as command and an empty
    // argument. One with a blank returns 1 and splits at the first blank only, so "NOTIFY  two"
    // keeps " two" with its leading blank.
    for (const Case& c : cases) {
        std::string command = "keep", argument = "keep";
        EXPECT_EQ(splitCommand(c.request, command, argument), c.result) << c.request;
        EXPECT_EQ(command, c.command) << c.request;
        EXPECT_EQ(argument, c.argument) << c.request;
    }
    // The wide overload takes UTF-8 input and converts both parts, so the two-byte UTF-8 sequence
    // becomes one wide character.
    std::wstring command, argument;
    EXPECT_EQ(splitCommand("NOTIFY \xc3\x84rger", command, argument), 1u);
    EXPECT_EQ(command, L"NOTIFY");
    EXPECT_EQ(argument, L"\u00c4rger");
}

TEST(CommandHelpers, ReplyCodeTextKnowsThreeCodes) {
    struct Case {
        unsigned int code;
        const char* answer;
    } cases[] = {{0, "OK"},
                 {1, "ERR:SCAN_IN_PROGRESS"},
                 {2, "ERR:UPDATE_IN_PROGRESS"},
                 {3, "preset"},
                 {4121, "preset"}};
    // Only codes 0, 1 and 2 have a text. For any other code replyCodeText leaves the answer as it
    // was, which the "preset" value shows.
    for (const Case& c : cases) {
        std::string answer = "preset";
        replyCodeText(c.code, answer);
        EXPECT_EQ(answer, c.answer) << c.code;
    }
}

TEST(CommandHelpers, QuarantineEntryNamesAreBareDatNames) {
    // An accepted name is a non-empty stem ending in lower-case ".dat", with no path part. Blanks
    // inside the stem are allowed, while either kind of separator, a bare ".dat", an upper-case
    // "DAT" and a further extension are refused.
    for (const wchar_t* good : {L"a.dat", L"0cc175b9c0f1b6a831c399e269772661.dat", L"with blank.dat"})
        EXPECT_TRUE(isQuarantineEntryName(good)) << WS2S(good);
    for (const wchar_t* bad : {L"", L".", L"..", L".dat", L"a.txt", L"a.dat.txt", L"../a.dat", L"/a.dat",
                               L"sub/a.dat", L"sub\\a.dat", L"a.DAT"})
        EXPECT_FALSE(isQuarantineEntryName(bad)) << WS2S(bad);
}

TEST(ScrambledCommands, KeyIsTheTokensDigestUnlessGiven) {
    // With an empty key the object derives its key as the MD5 text of CommandThreadBase::MYTOKEN,
    // converted to a narrow string. A given key is used as it is.
    CommandThreadEnc derived{std::string()};
    EXPECT_EQ(derived.key(), WS2S(MD5Text(CommandThreadBase::MYTOKEN)));
    CommandThreadEnc given{std::string("k3y")};
    EXPECT_EQ(given.key(), "k3y");

    ProtocolEncryptionBase scrambler(std::string("k3y"));
    std::string scrambled;
    ASSERT_EQ(scrambler.EncryptTextB64("GETOA", scrambled), 0u);
    // Decrypt ignores the blank and newline trailing the Base64 text, and returns an empty string
    // for text that is not Base64 or is empty.
    EXPECT_EQ(given.Decrypt(scrambled + " \n"), "GETOA");
    EXPECT_EQ(given.Decrypt("not base64!"), "");
    EXPECT_EQ(given.Decrypt(""), "");
    // Encrypt yields the same text as EncryptTextB64 with the same key, and nothing for empty
    // input.
    EXPECT_EQ(given.Encrypt("OFF"), [&] {
        std::string out;
        scrambler.EncryptTextB64("OFF", out);
        return out;
    }());
    EXPECT_EQ(given.Encrypt(""), "");
    // An undecodable request is the empty one: a protocol error, answered scrambled.
    FakeTargets fake;
    CommandThreadEnc handler(std::string("k3y"), fake.targets());
    unsigned int result = 0;
    EXPECT_EQ(handler.run("@@@", &result), "ERR:PROTOCOL_MISMATCH");
    EXPECT_EQ(result, CommandThread::kProtocolError);
}

TEST(WebFilterForwarding, RequestsGoLowerCasedToTheWebFilterAndItsAnswerBack) {
    FakeWebFilter webFilter;
    // Port 0 lets the system pick a free port. boundPort then reports it, and setWebFilterPort
    // points the forwarding at this listener.
    DispatcherThread listener(&webFilter, L"127.0.0.1", 0);
    listener.setPause(0ms);
    ASSERT_EQ(listener.run(), 0);
    ASSERT_TRUE(waitFor([&] { return listener.isListening(); }));
    setWebFilterPort(listener.boundPort());

    FakeTargets fake;
    CommandThread plain(fake.targets());
    CommandThreadEnc scrambled(std::string("k3y"), fake.targets());
    // The "wf_" prefix is dropped and the rest lower-cased before forwarding, so "wf_STATUS"
    // reaches the service as "status" and comes back as "wf:status".
    EXPECT_EQ(plain.run("wf_STATUS"), "wf:status");
    ProtocolEncryptionBase scrambler(std::string("k3y"));
    std::string request, answer;
    scrambler.EncryptTextB64("wf_Block www.Example.com", request);
    // A scrambled request is unscrambled first and then forwarded the same way, and its answer is
    // compared as plain text.
    EXPECT_EQ(scrambled.run(request), "wf:block www.example.com");
    // Both command objects share one client.
    ProtocolClient* client = getWebFilterClient();
    EXPECT_EQ(client, getWebFilterClient());
    // Four threads send five requests each over the shared client. Each answer must match its own
    // request, so wrong stays zero only if replies are never crossed between threads.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            CommandThread handler(fake.targets());
            for (int j = 0; j < 5; ++j) {
                const std::string value = std::to_string(i * 10 + j);
                if (handler.run("wf_q" + value) != "wf:q" + value)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard<std::mutex> guard(webFilter.lock);
    // One plain request, one scrambled request and 4 × 5 threaded ones give 1 + 1 + 20 = 22, with
    // the plain one first.
    EXPECT_EQ(webFilter.requests.size(), 22u);
    EXPECT_EQ(webFilter.requests[0], "status");
    listener.stop();
}

TEST(WebFilterForwarding, NoWebFilterListeningIsAnInvalidParameter) {
    // A port that was just free: nothing listens there.
    FakeWebFilter webFilter;
    int port = 0;
    {
        // The probe binds a free port and is stopped and destroyed at the end of the block,
        // leaving a port that was just free with nothing listening on it.
        DispatcherThread probe(&webFilter, L"127.0.0.1", 0);
        ASSERT_EQ(probe.run(), 0);
        ASSERT_TRUE(waitFor([&] { return probe.isListening(); }));
        port = probe.boundPort();
        probe.stop();
    }
    EXPECT_EQ(webFilterPort(), 2005);
    setWebFilterPort(port);
    FakeTargets fake;
    CommandThread handler(fake.targets());
    unsigned int result = 1;
    // With no service at the port the answer is ERR:INVALID_PARAMETER, while the result code is
    // set to 0 rather than left at the preset 1.
    EXPECT_EQ(handler.run("wf_STATUS", &result), "ERR:INVALID_PARAMETER");
    EXPECT_EQ(result, 0u);
}

TEST(DetachedStart, ProgramsOutliveUsInASessionOfTheirOwn) {
    const std::string folder = testsupport::makeTempDir("programs");
    const std::string script = folder + "/reload.sh";
    const std::string out = folder + "/out.txt";
    // Records its argument, its session leader and its parent, then lives on a while.
    testsupport::writeFile(script,
                           "#!/bin/sh\n"
                           "echo \"$1 $(cut -d' ' -f6 /proc/$$/stat) $(cut -d' ' -f4 /proc/$$/stat)\" > \"" +
                               out + ".tmp\"\nmv \"" + out + ".tmp\" \"" + out + "\"\nsleep 30\n");
    // The script writes its first argument, field 6 (session id) and field 4 (parent pid) of its
    // /proc stat line into a temporary file that mv then renames, so the polling below never reads
    // a half-written line.
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    ASSERT_TRUE(startDetached(S2WS(script), L"-reload"));
    // Polls until out.txt has content, for as long as waitFor allows.
    ASSERT_TRUE(waitFor([&] { return !testsupport::readFile(out).empty(); }));
    const std::vector<std::string> fields = split(testsupport::readFile(out), ' ');
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], "-reload");
    // Both checks pass only if startDetached puts the program in a new session and the program is
    // not a direct child of this process.
    EXPECT_NE(std::stol(fields[1]), static_cast<long>(getsid(0)));  // not in our session
    EXPECT_NE(std::stol(fields[2]), static_cast<long>(getpid()));   // not our child
    // The started program's process group is its session: end it.
    kill(-static_cast<pid_t>(std::stol(fields[1])), SIGTERM);

    // A program that does not exist makes startDetached return false.
    EXPECT_FALSE(startDetached(S2WS(folder + "/missing.exe"), L"-reload"));
}
