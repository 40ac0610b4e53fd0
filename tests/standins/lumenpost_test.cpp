// The tray program stand-in, run from the staged tree as the service's supervisor
// would run it, against a loopback stand-in for the service's command channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/kernel_objects.h"
#include "kitbase/core/strings.h"
#include "kitbase/platform/roots.h"
#include "kitbase/platform/spawner.h"
#include "support/test_root.h"

namespace {

// Answers each request with the Base64 of the current notification and records the
// requests.
class FakeChannel {
public:
    // Port 0 from the zeroed address lets the system pick a free port, which getsockname reads
    // back; if any step fails, port_ stays 0 and no thread starts, and the test asserts a positive
    // port.
    FakeChannel() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() waits at most 20 ms per poll before checking stop_, so join returns soon after the
    // flag is set.
    ~FakeChannel() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    void setNotification(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        notification_ = text;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    // Handles one request per connection: reads once (at most 255 bytes), records the bytes
    // exactly as received, answers with the Base64 of the current notification plus a newline,
    // then closes.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            char buffer[256] = {};
            ssize_t n = recv(client, buffer, sizeof buffer - 1, 0);
            std::string answer;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // A failed or empty read is recorded as an empty request, so requests() still
                // counts the connection.
                requests_.emplace_back(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                answer = Base64::encode(notification_) + "\n";
            }
            // MSG_NOSIGNAL makes a send to a client that has already closed fail with an error
            // instead of raising SIGPIPE in the test process.
            [[maybe_unused]] ssize_t sent = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    // The answer sent before any test sets a notification; the first test expects "##" never to
    // appear in the log.
    std::string notification_ = "##";
    std::vector<std::string> requests_;
};

// Checks every 10 ms for up to 500 tries, about 5 seconds, then once more, so a condition that
// becomes true on the last wait still counts.
template <class Condition>
bool eventually(const Condition& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class LumenpostTest : public ::testing::Test {
protected:
    // log() builds its path from HOME alone, so each test points HOME at a fresh folder and clears
    // XDG_DATA_HOME.
    void SetUp() override {
        // The tray writes its log below the user's home.
        home_ = testsupport::makeTempDir("home");
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        program_ = kitbase::quoteCommandLineArgument(kitbase::executableFolder() + "/lumenpost.exe");
    }
    std::string log() const {
        return testsupport::readFile(home_ + "/.local/share/" + WS2S(getproductName()) + "/lumenpost.log");
    }
    // Reports whether a tray instance is up by whether its named mutex exists; tests use it both
    // to wait for start-up and to confirm a clean exit.
    static bool running() {
        Mutex tray(L"Global\\lumenpost-Global");
        return tray.checkIfExists();
    }

    std::string home_;
    std::string program_;
};

TEST_F(LumenpostTest, FetchesTheLastNotificationAndLogsEachNewOneUntilASignalEndsIt) {
    FakeChannel channel;
    ASSERT_GT(channel.port(), 0);
    kitbase::ChildProcess tray;
    // An interval of 20 keeps the tray polling fast enough for the waits below to pass well within
    // their roughly 5-second limit.
    ASSERT_TRUE(tray.start(program_ + " -port " + std::to_string(channel.port()) + " -interval 20"));
    ASSERT_TRUE(eventually(running));
    ASSERT_TRUE(eventually([&] { return channel.requests().size() >= 2; }));
    EXPECT_EQ(channel.requests().front(), "GETLASTALERT\n");

    channel.setNotification("Malware found: eicar.com");
    ASSERT_TRUE(eventually(
        [&] { return log().find("Notification: Malware found: eicar.com") != std::string::npos; }));
    const size_t seen = channel.requests().size();
    // Waiting for three more requests means the same notification is answered repeatedly before it
    // changes, so the single log entry checked at the end is a real check.
    ASSERT_TRUE(eventually([&] { return channel.requests().size() >= seen + 3; }));
    channel.setNotification("Update successful");
    ASSERT_TRUE(
        eventually([&] { return log().find("Notification: Update successful") != std::string::npos; }));

    // SIGTERM is 15, which matches the "ends on signal 15" line checked below; the named mutex
    // must be gone once the tray exits with 0.
    ASSERT_TRUE(tray.signal(SIGTERM));
    ASSERT_TRUE(tray.wait(5000));
    EXPECT_EQ(tray.exitCode(), 0u);
    EXPECT_FALSE(running());
    const std::string text = log();
    // The same notification is logged once; "##" (none) never.
    EXPECT_EQ(text.find("eicar.com"), text.rfind("eicar.com"));
    EXPECT_EQ(text.find("##"), std::string::npos);
    EXPECT_NE(text.find("lumenpost started\n"), std::string::npos);
    EXPECT_NE(text.find("lumenpost ends on signal 15"), std::string::npos);
}

TEST_F(LumenpostTest, OneInstanceAtATime) {
    kitbase::ChildProcess first;
    ASSERT_TRUE(first.start(program_ + " -autorestart -interval 1000"));
    ASSERT_TRUE(eventually(running));
    kitbase::ChildProcess second;
    // While the first instance holds the mutex, a second start is expected to exit with 1.
    ASSERT_TRUE(second.start(program_ + " -autorestart"));
    ASSERT_TRUE(second.wait(5000));
    EXPECT_EQ(second.exitCode(), 1u);
    ASSERT_TRUE(first.signal(SIGINT));
    ASSERT_TRUE(first.wait(5000));
    EXPECT_EQ(first.exitCode(), 0u);
    EXPECT_NE(log().find("lumenpost started with -autorestart"), std::string::npos);
}

TEST_F(LumenpostTest, UnknownArgumentsAreRefused) {
    // Covers an unknown flag, -port with no value, a zero port and a non-numeric interval; each
    // must exit with 2.
    for (const char* args : {" -unknown", " -port", " -port 0", " -interval x"}) {
        kitbase::ChildProcess tray;
        ASSERT_TRUE(tray.start(program_ + args));
        ASSERT_TRUE(tray.wait(5000));
        EXPECT_EQ(tray.exitCode(), 2u) << args;
    }
    // None of the refused starts may leave an instance holding the mutex.
    EXPECT_FALSE(running());
}

}  // namespace
