/*
 * Exercises ProtocolClient, a line-based command client, against ScriptedServer on loopback: each
 * call connects, writes one request ending in a line feed, reads the reply and ends disconnected,
 * returning a numeric status and handing back the answer without its line feed. The server records
 * every request and replays a set reply, optionally split with pauses or delayed, so the tests
 * check the exact bytes sent, decoding of long and UTF-8 answers, idle and size limits, the path
 * with no server, sharing among threads and the scrambled ProtocolClientEnc variant.
 */
#include "kitbase/services/protocol_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/protocol_encryption.h"
#include "kitbase/services/protocol_vocabulary.h"

namespace {

using namespace std::chrono_literals;

// A scripted command server on loopback: for each connection it reads the request up
// to its line feed (or the peer's close), then sends the reply in its pieces (with a
// pause between them) and closes, unless told to stay silent and open.
class ScriptedServer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname stores in port before
    // the thread starts.
    ScriptedServer() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 16);
        socklen_t length = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown on the listening socket makes a blocked accept fail, so serve() breaks out and
    // join() returns.
    ~ScriptedServer() {
        stopping_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }

    // The reply applies to every following connection until it is set again.
    void reply(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_ = pieces;
        gap_ = gap;
    }
    // Reads the request, then neither answers nor closes for `time`.
    void stall(std::chrono::milliseconds time) {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = time;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    int port = 0;

private:
    void serve() {
        while (!stopping_) {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0)
                break;
            std::string request;
            char buffer[65536];
            while (request.find('\n') == std::string::npos) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // A scan request carries a second line feed: take it too.
            pollfd p{c, POLLIN, 0};
            // Waits only 20 ms and takes one non-blocking read, so a second line feed sent with
            // the request is recorded in the same entry.
            if (poll(&p, 1, 20) > 0) {
                ssize_t n = recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    request.append(buffer, static_cast<size_t>(n));
            }
            std::vector<std::string> pieces;
            // The settings are copied under the lock and used without it, so the test thread can
            // change them while a reply is still going out.
            std::chrono::milliseconds gap, stall;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                pieces = pieces_;
                gap = gap_;
                stall = stall_;
            }
            if (stall > 0ms)
                std::this_thread::sleep_for(stall);
            for (size_t i = 0; i < pieces.size(); ++i) {
                // The pause falls only between pieces, never before the first.
                if (i > 0)
                    std::this_thread::sleep_for(gap);
                size_t sent = 0;
                while (sent < pieces[i].size()) {
                    // MSG_NOSIGNAL turns a write to a closed client into an error rather than
                    // SIGPIPE; on an error the rest of that piece is dropped.
                    ssize_t n = send(c, pieces[i].data() + sent, pieces[i].size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += static_cast<size_t>(n);
                }
            }
            // Closing marks the end of the reply for a client reading up to the close.
            close(c);
        }
    }

    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> pieces_;
    std::vector<std::string> requests_;
    std::chrono::milliseconds gap_{0};
    std::chrono::milliseconds stall_{0};
    std::thread thread_;
};

// A loopback port on which nothing listens.
int closedPort() {
    // Binds only to get a free port and closes the socket at once, so nothing listens there
    // afterwards.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

class ProtocolClientTest : public ::testing::Test {
protected:
    ScriptedServer server;
    // Declared after server, so the server's constructor has set port before the client is built.
    ProtocolClient client{L"test", L"127.0.0.1", server.port};
};

TEST_F(ProtocolClientTest, ConvenienceOperations) {
    struct Case {
        const char* name;
        std::function<uint32_t(ProtocolClient&)> call;
        std::string reply;
        uint32_t result;
        std::string request;
    };
    std::wstring answer;
    // ping succeeds on PONG even with surrounding blanks and CR, but not in lower case (16); getOA
    // gives 1 only for ON and setOA 1 only for OK; scan requests end with a blank line, and types
    // 0, 3, 5 and 6 pick QUICK, USER, FULL and FOLDER, the folder text following in encoded form.
    const std::vector<Case> cases = {
        {"ping", [](ProtocolClient& c) { return c.ping(); }, "PONG\n", 0, "PING\n"},
        {"ping blanks", [](ProtocolClient& c) { return c.ping(); }, "  PONG \r\n", 0, "PING\n"},
        {"ping lower case", [](ProtocolClient& c) { return c.ping(); }, "pong\n", 16, "PING\n"},
        {"getOA on", [](ProtocolClient& c) { return c.getOA(); }, "ON\n", 1, "GETOA\n"},
        {"getOA off", [](ProtocolClient& c) { return c.getOA(); }, "OFF\n", 0, "GETOA\n"},
        {"getOA other", [](ProtocolClient& c) { return c.getOA(); }, "ERR:X\n", 0, "GETOA\n"},
        {"setOA on", [](ProtocolClient& c) { return c.setOA(true); }, "OK\n", 1, "ENABLEOA\n"},
        {"setOA off refused", [](ProtocolClient& c) { return c.setOA(false); }, "ERR:CMD_NOT_EXECUTED\n", 0,
         "DISABLEOA\n"},
        {"startUpdate", [&](ProtocolClient& c) { return c.startUpdate(answer); }, "OK\n", 0, "STARTUPD\n"},
        {"stopScan", [&](ProtocolClient& c) { return c.stopScan(answer); }, "NO_SCAN_RUNNING\n", 0,
         "STOP-SCAN\n\n"},
        {"quick scan", [&](ProtocolClient& c) { return c.scanCommand(0, answer, L""); }, "OK\n", 0,
         "SCAN-QUICK\n\n"},
        {"user scan", [&](ProtocolClient& c) { return c.scanCommand(3, answer, L""); }, "OK\n", 0,
         "SCAN-USER\n\n"},
        {"full scan", [&](ProtocolClient& c) { return c.scanCommand(5, answer, L""); }, "OK\n", 0,
         "SCAN-FULL\n\n"},
        {"folder scan", [&](ProtocolClient& c) { return c.scanCommand(6, answer, L"abcdef"); }, "OK\n", 0,
         "SCAN-FOLDER YWJjZGVm\n\n"},
        {"generic wide", [&](ProtocolClient& c) { return c.genericCommand(std::wstring(L"GETIP"), answer); },
         "127.0.0.1\n", 0, "GETIP\n"},
    };
    for (const Case& c : cases) {
        server.reply({c.reply});
        size_t before = server.requests().size();
        EXPECT_EQ(c.call(client), c.result) << c.name;
        // Exactly one new request per call.
        ASSERT_EQ(server.requests().size(), before + 1) << c.name;
        EXPECT_EQ(server.requests().back(), c.request) << c.name;
        // Each call leaves the connection closed after its exchange.
        EXPECT_FALSE(client.isConnected()) << c.name;
    }
}

TEST_F(ProtocolClientTest, AnswersAreHandedBack) {
    std::wstring answer;
    server.reply({"OK\n"});
    EXPECT_EQ(client.startUpdate(answer), 0u);
    EXPECT_EQ(answer, L"OK");

    // A 100-byte reply with no line feed returns 16 yet still lands in answer; one byte more
    // returns 0.
    server.reply({std::string(100, 's')});
    EXPECT_EQ(client.getStats(answer), 16u);
    EXPECT_EQ(answer, std::wstring(100, L's'));
    server.reply({std::string(101, 's')});
    EXPECT_EQ(client.getStats(answer), 0u);

    // The UTF-8 bytes of the reply are decoded into wide characters.
    server.reply({"gr\xc3\xbc\xc3\x9f\n"});
    EXPECT_EQ(client.genericCommand(std::string("GETCOMPNAME"), answer), 0u);
    EXPECT_EQ(answer, L"gr\u00fc\u00df");
}

TEST_F(ProtocolClientTest, UnsupportedScanTypeSendsNothing) {
    std::wstring answer;
    // Any type other than 0, 3, 5 or 6 returns 18 before connecting, so the server records
    // nothing.
    for (int type : {1, 2, 4, 7, 8, -2})
        EXPECT_EQ(client.scanCommand(type, answer, L"/x"), 18u) << type;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProtocolClientTest, LongAnswerInSegmentsIsDecodedWhole) {
    // 3 MiB of text with a varying letter every 997 bytes, so a lost, doubled or reordered piece
    // changes the decoded text.
    std::string text(3 * 1024 * 1024, 'q');
    for (size_t i = 0; i < text.size(); i += 997)
        text[i] = static_cast<char>('a' + i % 26);
    std::string b64 = Base64::encode(text) + "\n";
    std::vector<std::string> pieces;
    // The step of size/4 + 1 gives four pieces, the last one shorter, sent 50 ms apart, so the
    // client must keep reading across pauses until the line feed.
    for (size_t at = 0; at < b64.size(); at += b64.size() / 4 + 1)
        pieces.push_back(b64.substr(at, b64.size() / 4 + 1));
    server.reply(pieces, 50ms);
    std::wstring answer;
    // genericLongCommand decodes the Base64 reply into the answer.
    EXPECT_EQ(client.genericLongCommand(std::wstring(L"GETLOG"), answer), 0u);
    EXPECT_EQ(answer, S2WS(text));
}

TEST_F(ProtocolClientTest, LongRequestIsSentWhole) {
    server.reply({"OK\n"});
    std::wstring answer;
    // Both sizes exceed the server's 64 KiB read buffer, so the request arrives over several recv
    // calls and must still be recorded whole.
    for (size_t size : {3000u, 2000000u}) {
        std::string command = "SETCFG " + std::string(size, 'c');
        EXPECT_EQ(client.genericCommand(command, answer), 0u);
        EXPECT_EQ(server.requests().back(), command + "\n");
    }
}

TEST_F(ProtocolClientTest, ServerOnlineReflectsTheLastExchange) {
    // isServerOnline is false before any exchange and then follows the outcome of the last one,
    // while isConnected stays false after each call.
    EXPECT_FALSE(client.isServerOnline());
    server.reply({"PONG\n"});
    EXPECT_EQ(client.ping(), 0u);
    EXPECT_TRUE(client.isServerOnline());
    EXPECT_FALSE(client.isConnected());

    ProtocolClient nobody(L"test", L"127.0.0.1", closedPort());
    std::wstring answer;
    EXPECT_EQ(nobody.genericCommand(std::string("PING"), answer), 20u);
    EXPECT_FALSE(nobody.isServerOnline());
}

TEST(ProtocolClientNoServerTest, EveryOperationReportsNoConnection) {
    // Against a closed port the raw commands return 20 and clear the answer; the convenience calls
    // turn that into their own results, 16, or 0 for setOA, and a native error code stays set.
    ProtocolClient client(L"test", L"127.0.0.1", closedPort());
    std::wstring answer = L"old";
    EXPECT_EQ(client.genericCommand(std::string("PING"), answer), 20u);
    EXPECT_EQ(answer, L"");
    EXPECT_EQ(client.genericLongCommand(std::string("GETLOG"), answer), 20u);
    EXPECT_EQ(client.scanCommand(0, answer, L""), 20u);
    EXPECT_EQ(client.ping(), 16u);
    EXPECT_EQ(client.getOA(), 16u);
    EXPECT_EQ(client.setOA(true), 0u);
    EXPECT_EQ(client.startUpdate(answer), 16u);
    EXPECT_EQ(client.getStats(answer), 16u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_NE(getNativeErrorCode(), 0);
}

TEST(ProtocolClientDefaultsTest, EmptyAddressAndNameFallBack) {
    ScriptedServer server;
    server.reply({"PONG\n"});
    ProtocolClient client(L"", L"", server.port);  // "127.0.0.1"
    EXPECT_EQ(client.ping(), 0u);
}

TEST_F(ProtocolClientTest, SilentServerIsGivenUpAfterTheIdleLimit) {
    // The idle limit is 150 ms while the server waits a full second before replying, so the call
    // must give up long before the stall ends, returning 16 and setting WSAETIMEDOUT.
    client.setAnswerLimits(150ms, ProtocolClient::kDefaultMaxAnswer);
    server.stall(1s);
    server.reply({"PONG\n"});
    auto begin = std::chrono::steady_clock::now();
    std::wstring answer;
    EXPECT_EQ(client.genericCommand(std::string("PING"), answer), 16u);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
    EXPECT_EQ(getNativeErrorCode(), static_cast<int>(WSAETIMEDOUT));
    EXPECT_FALSE(client.isServerOnline());
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ProtocolClientTest, AnswerBeyondTheCapIsRefused) {
    // With a cap of 1000, 1000 characters plus the line feed are refused with 16, while 999 plus
    // the line feed arrive whole.
    client.setAnswerLimits(5s, 1000);
    server.reply({std::string(1000, 'a') + "\n"});
    std::wstring answer;
    EXPECT_EQ(client.genericCommand(std::string("GETLOG"), answer), 16u);
    server.reply({std::string(999, 'a') + "\n"});
    EXPECT_EQ(client.genericCommand(std::string("GETLOG"), answer), 0u);
    EXPECT_EQ(answer.size(), 999u);
}

TEST_F(ProtocolClientTest, ThreadsShareOneClient) {
    server.reply({"PONG\n"});
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Four threads send ten pings each and disconnect every third round; all 40 pings must succeed
    // and the server must see exactly 40 requests.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (client.ping() == 0)
                    ++ok;
                client.isServerOnline();
                client.isConnected();
                if (i % 3 == 0)
                    client.disconnect();
            }
        });
    for (auto& t : threads)
        t.join();
    client.disconnect();
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(server.requests().size(), 40u);
}

TEST(ProtocolClientEncTest, RequestsAndAnswersAreScrambled) {
    ScriptedServer server;
    // Both sides use the key "a", so the server's reply is the scrambled form of PONG that the
    // client can read back.
    ProtocolEncryptionBase s(std::string("a"));
    std::string pong;
    ASSERT_EQ(s.EncryptTextB64("PONG", pong), 0u);
    server.reply({pong + "\n"});
    ProtocolClientEnc client(L"a", L"test", L"127.0.0.1", server.port);
    EXPECT_EQ(client.ping(), 0u);
    // The PING request goes over the wire scrambled, not as plain text.
    EXPECT_EQ(server.requests().back(), "NS4zLA==\n");

    // An answer that cannot be unscrambled is empty.
    server.reply({"not*base64\n"});
    std::wstring answer = L"old";
    EXPECT_EQ(client.genericCommand(std::string("PING"), answer), 0u);
    EXPECT_EQ(answer, L"");
    // Encrypting empty text gives empty text.
    EXPECT_EQ(client.Encrypt(""), "");
}

}  // namespace
