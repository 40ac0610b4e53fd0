/*
 * These tests cover a TCP command listener and the per-connection exchange it hands to a command
 * object. TestHandler records each request, answers a preset reply, and can be made to throw or to
 * block until released, so tests can observe timing and failures. Small socket helpers connect
 * over loopback, send in pieces with gaps, and read until the peer closes. CommandServerTest
 * starts a DispatcherThread on a system-chosen port and talks to it over real connections.
 * ExchangeTest calls main directly on one end of a socket pair.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/command_thread_base.h"
#include "kitbase/services/dispatcher_thread.h"
#include "kitbase/services/protocol_client.h"
#include "kitbase/services/protocol_encryption.h"
#include "kitbase/services/protocol_vocabulary.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A command object that records what it was asked and answers a preset text; it can
// be told to throw, or to wait until released.
class TestHandler : public CommandThreadBase {
public:
    // This runs on the listener's thread. It records the request and raises running, then notifies
    // so waitRunning can see it. It then blocks while hold is set, and afterwards either throws or
    // copies reply into answer. The returned 7 is what ExchangeTest expects main to pass through.
    unsigned int handleCommand() override {
        std::unique_lock<std::mutex> lock(mutex);
        requests.push_back(request);
        ++running;
        changed.notify_all();
        // The wait releases the mutex, so release() can take it and clear hold.
        changed.wait(lock, [this] { return !hold; });
        --running;
        if (throwIt)
            throw std::runtime_error("handler failure");
        if (setAnswer)
            answer = reply;
        return 7;
    }

    // The copy is made under the lock because the listener thread may append at the same time.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    bool waitRunning(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return running > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> requests;
    std::string reply = "PONG";
    // When false, answer is left untouched, so the preset ERR:CMD_NOT_EXECUTED text is what goes
    // back.
    bool setAnswer = true;
    bool throwIt = false;
    bool hold = false;
    int running = 0;
};

// The same on the scrambled port.
class ScrambledHandler : public TestHandler {
public:
    explicit ScrambledHandler(const std::string& key) : scrambler(key) {}
    std::string Decrypt(const std::string& text) override {
        std::string out;
        // A nonzero result from the scrambler yields an empty string.
        return scrambler.DecryptTextB64(text, out) == 0 ? out : std::string();
    }
    std::string Encrypt(const std::string& text) override {
        std::string out;
        return scrambler.EncryptTextB64(text, out) == 0 ? out : std::string();
    }
    ProtocolEncryptionBase scrambler;
};

// Sends all bytes (in the given pieces, with a pause between them).
void sendPieces(int s, const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The pause comes only between pieces, never before the first one.
        if (i > 0)
            std::this_thread::sleep_for(gap);
        size_t sent = 0;
        while (sent < pieces[i].size()) {
            // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Any
            // failed or zero send abandons all remaining pieces.
            ssize_t n = send(s, pieces[i].data() + sent, pieces[i].size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
}

// Everything the peer sends until it closes (or the limit passes).
std::string readAll(int s, std::chrono::milliseconds limit = 5s) {
    std::string out;
    char buffer[65536];
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        // The 100 ms poll lets the deadline be checked even while the peer is silent. A recv of 0
        // means the peer closed its side.
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed and -1 is returned, which StopWhileIdleIsPrompt uses to show
    // the port is shut.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One exchange over the listener: the pieces sent, then (optionally) the write side
// closed; the whole answer.
std::string exchange(int port, const std::vector<std::string>& pieces, bool closeWrite = false,
                     std::chrono::milliseconds gap = 0ms, std::chrono::milliseconds answerLimit = 5s) {
    int s = connectTo(port);
    if (s < 0)
        return "<no connection>";
    sendPieces(s, pieces, gap);
    if (closeWrite)
        shutdown(s, SHUT_WR);
    std::string answer = readAll(s, answerLimit);
    close(s);
    return answer;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    auto end = Clock::now() + limit;
    // The condition is checked every 5 ms; the result is false once the limit has passed without
    // it holding.
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class CommandServerTest : public ::testing::Test {
protected:
    void start(CommandThreadBase* h, const std::wstring& address = L"127.0.0.1", int port = 0) {
        listener = std::make_unique<DispatcherThread>(h, address, port);
        listener->setPause(5ms);
        ASSERT_EQ(listener->run(), 0);
        ASSERT_TRUE(waitFor([&] { return listener->isListening(); }));
        // Port 0 lets the system pick a port, so the real one is read only after isListening
        // reports true.
        port_ = listener->boundPort();
    }
    void TearDown() override {
        if (listener)
            listener->stop();
    }

    TestHandler handler;
    std::unique_ptr<ScrambledHandler> scrambled;
    // Declared last, so it is destroyed before scrambled and handler; TearDown stops it first in
    // any case.
    std::unique_ptr<DispatcherThread> listener;
    int port_ = 0;
};

TEST_F(CommandServerTest, RequestIsCutAndTrimmedAndAnswerEndsInLineFeed) {
    start(&handler);
    struct Case {
        std::vector<std::string> pieces;
        bool closeWrite;
        std::string request;
    };
    // Each case runs on its own connection. A request is cut at LF or NUL, trimmed of blanks and
    // CR, and also ends when the peer closes or stays silent.
    const std::vector<Case> cases = {
        {{"PING\r\n"}, false, "PING"},
        {{std::string("PING\0junk", 9)}, false, "PING"},
        {{" \tPING \r\n"}, false, "PING"},
        {{"GETOA"}, true, "GETOA"},           // the peer closes its side
        {{"STOP-SCAN"}, false, "STOP-SCAN"},  // no end mark: 240 ms of silence end it
        {{"SCAN-FOLDER_PLAIN /a b\n\n"}, false, "SCAN-FOLDER_PLAIN /a b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(port_, c.pieces, c.closeWrite), "PONG\n") << c.request;
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.request);
    EXPECT_EQ(handler.seen(), expected);
}

TEST_F(CommandServerTest, PresetAnswerWhenTheHandlerSetsNone) {
    handler.setAnswer = false;
    start(&handler);
    EXPECT_EQ(exchange(port_, {"NOSUCH\n"}), "ERR:CMD_NOT_EXECUTED\n");
}

TEST_F(CommandServerTest, RequestInSeveralSegmentsIsNotCut) {
    start(&handler);
    // The Base64 text is 266668 characters, plus "SETCFG ", for 266675 in all. It is sent as 10,
    // 100000 and 166665 bytes, then the LF. The 100 ms gaps stay under the 240 ms silence that
    // would end the request.
    std::string config = "SETCFG " + Base64::encode(std::string(200000, 'c'));
    std::vector<std::string> pieces = {config.substr(0, 10), config.substr(10, 100000), config.substr(100010),
                                       "\n"};
    EXPECT_EQ(exchange(port_, pieces, false, 100ms), "PONG\n");
    ASSERT_EQ(handler.seen().size(), 1u);
    EXPECT_EQ(handler.seen()[0], config);
}

TEST_F(CommandServerTest, LongestRequestAndOneByteMore) {
    // A loaded machine may pause the sender of 1.5 MB longer than the usual silence.
    handler.setReceiveIdle(5s);
    start(&handler);
    // A request of exactly kMaxRequest bytes counts as complete without an end mark, as
    // requestComplete shows below.
    const std::string longest(CommandThreadBase::kMaxRequest, 'A');
    EXPECT_EQ(exchange(port_, {longest}, false, 0ms, 60s), "PONG\n");
    // One byte more: the request is cut at the limit; the unread byte may reset the
    // connection before the answer arrives, so only the request is checked.
    exchange(port_, {longest + "B"}, false, 0ms, 60s);
    // The second exchange's answer is ignored, so the test waits until the handler has recorded
    // both requests.
    ASSERT_TRUE(waitFor([&] { return handler.seen().size() == 2; }, 60s));
    EXPECT_EQ(handler.seen()[0], longest);
    EXPECT_EQ(handler.seen()[1], longest);
}

TEST_F(CommandServerTest, LargeAnswerIsSentWhole) {
    // 5 MiB of 'x' becomes 6990508 Base64 characters. The answer must arrive whole, followed by
    // one LF.
    handler.reply = Base64::encode(std::string(5 * 1024 * 1024, 'x'));
    start(&handler);
    EXPECT_EQ(exchange(port_, {"GETLOG\n"}), handler.reply + "\n");
}

TEST_F(CommandServerTest, ScrambledPortWithKnownKey) {
    scrambled = std::make_unique<ScrambledHandler>("a");
    start(scrambled.get());
    std::string answer = exchange(port_, {"NS4zLA==\n"});
    ProtocolEncryptionBase s(std::string("a"));
    std::string expected;
    // The expected answer is the same scrambler's encoding of PONG, using the same key.
    ASSERT_EQ(s.EncryptTextB64("PONG", expected), 0u);
    EXPECT_EQ(answer, expected + "\n");
    EXPECT_EQ(scrambled->seen(), std::vector<std::string>{"PING"});
}

TEST_F(CommandServerTest, ClientsOfBothKindsEndToEnd) {
    // The listener's key is the MD5 text of MYTOKEN. A client with that key pings with result 0,
    // and a client with another key gets 16.
    std::string key = WS2S(MD5Text(CommandThreadBase::MYTOKEN));
    scrambled = std::make_unique<ScrambledHandler>(key);
    start(scrambled.get());
    ProtocolClientEnc enc(S2WS(key), L"test", L"127.0.0.1", port_);
    EXPECT_EQ(enc.ping(), 0u);
    ProtocolClientEnc wrongKey(L"other", L"test", L"127.0.0.1", port_);
    EXPECT_EQ(wrongKey.ping(), 16u);
    // The first listener is stopped before start() replaces it on a new port for the plain
    // handler.
    listener->stop();

    start(&handler);
    ProtocolClient plain(L"test", L"127.0.0.1", port_);
    EXPECT_EQ(plain.ping(), 0u);
    EXPECT_TRUE(plain.isServerOnline());
}

TEST_F(CommandServerTest, ExceptionInAnExchangeClosesTheConnectionAndServingGoesOn) {
    handler.throwIt = true;
    start(&handler);
    // An empty answer means the connection was closed with nothing sent.
    EXPECT_EQ(exchange(port_, {"PING\n"}), "");
    {
        // The lock is taken because the listener thread reads throwIt under the same mutex.
        std::lock_guard<std::mutex> lock(handler.mutex);
        handler.throwIt = false;
    }
    EXPECT_EQ(exchange(port_, {"PING\n"}), "PONG\n");
}

TEST_F(CommandServerTest, SecondListenerOnTheSamePortFailsToBind) {
    start(&handler);
    TestHandler other;
    // The bind fails inside the thread, so run() still returns 0 and the failure only shows as a
    // finished thread that never listened.
    DispatcherThread second(&other, L"127.0.0.1", port_);
    ASSERT_EQ(second.run(), 0);
    EXPECT_EQ(second.join(3000), 0);
    EXPECT_TRUE(second.isFinished());
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(exchange(port_, {"PING\n"}), "PONG\n");  // the first keeps serving
}

TEST_F(CommandServerTest, AddressOfNoLocalInterfaceEndsOnlyThatListener) {
    // No local interface carries this address, so this listener's thread ends, and the test only
    // checks that it finishes.
    DispatcherThread foreign(&handler, L"192.0.2.1", 0);
    ASSERT_EQ(foreign.run(), 0);
    EXPECT_EQ(foreign.join(3000), 0);
    EXPECT_TRUE(foreign.isFinished());
    foreign.stop();
}

TEST_F(CommandServerTest, StopWhileIdleIsPrompt) {
    start(&handler);
    auto begin = Clock::now();
    listener->stop();
    // Stopping an idle listener must take well under a second, even with the 5 ms pause between
    // accepts.
    EXPECT_LT(Clock::now() - begin, 900ms);
    EXPECT_TRUE(listener->isFinished());
    EXPECT_FALSE(listener->isListening());
    EXPECT_EQ(connectTo(port_), -1);  // the port is closed
    listener->stop();                 // a second stop is harmless
}

TEST_F(CommandServerTest, StopWaitsForARunningExchange) {
    handler.hold = true;
    start(&handler);
    // The client's exchange blocks inside handleCommand, because hold is set.
    auto client = std::async(std::launch::async, [&] { return exchange(port_, {"PING\n"}); });
    ASSERT_TRUE(handler.waitRunning(3s));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        listener->stop();
        stopped = true;
    });
    // After 300 ms, stop must still be waiting on the held exchange.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stopped.load());  // the command object is still in use
    handler.release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // Once released, the held exchange still completes and gets its answer.
    EXPECT_EQ(client.get(), "PONG\n");
    EXPECT_TRUE(listener->isFinished());
}

TEST_F(CommandServerTest, StopBeforeRunAndNeverStarted) {
    DispatcherThread idle(&handler, L"127.0.0.1", 0);
    idle.stop();
    EXPECT_FALSE(idle.isListening());
}

// The exchange itself, on a connected socket pair.
class ExchangeTest : public ::testing::Test {
protected:
    // fds[0] goes to main, which the tests below expect to close. Only fds[1] is closed here,
    // unless a test has already closed it and set it to -1.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        if (fds[1] >= 0)
            close(fds[1]);
    }
    int fds[2] = {-1, -1};
    TestHandler handler;
};

TEST_F(ExchangeTest, SilentPeerIsGivenUpAfter240ms) {
    auto begin = Clock::now();
    // With nothing sent, main gives up after about 240 ms and returns 16. The bounds allow for
    // scheduling delay.
    EXPECT_EQ(handler.main(fds[0], L"127.0.0.1"), 16u);
    auto took = Clock::now() - begin;
    EXPECT_GE(took, 230ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(handler.seen().empty());
    EXPECT_EQ(readAll(fds[1]), "");  // closed without an answer
}

TEST_F(ExchangeTest, PeerClosingAtOnceGivesAnEmptyRequest) {
    close(fds[1]);
    fds[1] = -1;
    // The empty request is handled; the answer cannot be sent to a closed peer.
    EXPECT_EQ(handler.main(fds[0], L"127.0.0.1"), 18u);
    EXPECT_EQ(handler.seen(), std::vector<std::string>{""});
}

TEST_F(ExchangeTest, PeerGoneBeforeTheAnswer) {
    sendPieces(fds[1], {"PING\n"});
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(handler.main(fds[0], L"127.0.0.1"), 18u);  // no signal kills the process
}

TEST_F(ExchangeTest, ResultOfTheHandlerAndTheClientAddress) {
    sendPieces(fds[1], {"PING\n"});
    EXPECT_EQ(handler.main(fds[0], L"10.1.2.3"), 7u);
    EXPECT_EQ(handler.getClientAddress(), L"10.1.2.3");
    EXPECT_EQ(handler.getRequestW(), L"PING");
    EXPECT_EQ(readAll(fds[1]), "PONG\n");
}

TEST_F(ExchangeTest, ExceptionStillClosesTheSocket) {
    handler.throwIt = true;
    sendPieces(fds[1], {"PING\n"});
    // The exception leaves main, yet fds[0] is still closed.
    EXPECT_THROW(handler.main(fds[0], L"127.0.0.1"), std::runtime_error);
    EXPECT_EQ(readAll(fds[1]), "");  // closed: end of stream
}

TEST_F(ExchangeTest, InvalidSocket) {
    EXPECT_EQ(handler.main(-1, L""), CommandThreadBase::kInvalidSocket);
    EXPECT_TRUE(handler.seen().empty());
    // With no valid socket, no request is read and the answer stays the preset text.
    EXPECT_EQ(handler.getAnswer(), ERR_CMD_NOTEXECUTED);
}

TEST(CommandThreadBaseTest, PrepareRequestAndAnswerBytes) {
    TestHandler handler;
    // The 14 bytes are CR, LF, a space, SCAN, a space, NUL, a space and "rest". Leading blanks are
    // trimmed and the request is cut at the NUL, leaving "SCAN". The answer stays preset until
    // handleCommand runs.
    EXPECT_EQ(handler.prepareRequest(std::string("\r\n SCAN \0 rest", 14)), 0u);
    EXPECT_EQ(handler.getRequest(), "SCAN");
    EXPECT_EQ(handler.getAnswer(), ERR_CMD_NOTEXECUTED);
    EXPECT_EQ(handler.answerBytes(), std::string(ERR_CMD_NOTEXECUTED) + "\n");
    // A buffer is complete once it holds an LF or a NUL, or reaches kMaxRequest bytes. "PIN" has
    // none of these.
    EXPECT_FALSE(CommandThreadBase::requestComplete("PIN"));
    EXPECT_TRUE(CommandThreadBase::requestComplete("PING\n"));
    EXPECT_TRUE(CommandThreadBase::requestComplete(std::string("P\0", 2)));
    EXPECT_TRUE(CommandThreadBase::requestComplete(std::string(CommandThreadBase::kMaxRequest, 'x')));
}

}  // namespace
