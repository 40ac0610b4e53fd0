// The heartbeat against a loopback HTTPS server with a certificate made at test time.
#include "scanwarden/heartbeat.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/folders.h"
#include "kitbase/core/network.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/utf8.h"
#include "scanwarden/options.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;

// One POST as the server saw it. authorization is empty when the request had no such header. body
// keeps the percent-escaped form that was sent, which is why the tests compare it against
// escaped() of the expected Base64.
struct Received {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

// An HTTPS server on a loopback port with a fresh self-signed certificate; records
// every POST and answers with the status the test chooses.
class HeartbeatServer {
public:
    // Builds a P-256 key and a certificate valid from one minute before now to one hour after. The
    // certificate names its own subject as issuer and is signed with its own key, so it is
    // self-signed. The value 2 passed to X509_set_version is X.509 v3 in OpenSSL's zero-based
    // numbering. The server is bound to a free loopback port before the listener thread starts, so
    // port() and address() are usable as soon as the constructor returns.
    HeartbeatServer() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert)
            throw std::runtime_error("no key or certificate");
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        // is_valid is false when the TLS context could not be set up from the key and certificate.
        // Throwing here fails the fixture before any test talks to a port that nobody serves.
        if (!server_->is_valid())
            throw std::runtime_error("TLS server not valid");
        // The pattern matches every path. The request is stored, and the status is read, under the
        // same lock that answer() and received() take. Waiters are woken only once the record is
        // in place, so a woken received() always sees it.
        server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
            res.status = status_;
            res.set_content("ignored", "text/plain");
            changed_.notify_all();
        });
        // Binding first fixes the port now; listen_after_bind then serves on that socket in the
        // thread until stop() is called.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    // stop() must come before join(): listen_after_bind does not return until the server is
    // stopped, so joining first would block forever.
    ~HeartbeatServer() {
        server_->stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The status applies to every later request, not just the next one, until the server is
    // destroyed with its fixture.
    void answer(int status) {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
    }
    // The requests so far, after waiting up to five seconds for `count` of them.
    std::vector<Received> received(size_t count = 0) {
        std::unique_lock<std::mutex> guard(lock_);
        // With count 0 the timeout is zero, so the call just takes a snapshot of what has arrived.
        // Otherwise it returns as soon as count requests are there, or after the timeout with
        // whatever came, and leaves the size check to the caller.
        changed_.wait_for(guard, count ? 5s : 0s, [&] { return received_.size() >= count; });
        // Returning by value copies the list, so callers can read it after the lock is released
        // while the server thread keeps appending.
        return received_;
    }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    // Starts at 200 so that beats succeed unless a test calls answer().
    int status_ = 200;
};

// URL escaping as libcurl does it: unreserved characters stay, the rest is %XX.
std::string escaped(const std::string& text) {
    // Each byte is handled on its own, so a multi-byte UTF-8 character becomes several %XX groups.
    // For Base64 text only '+', '/' and '=' change. For example, '+' is 0x2B, so c >> 4 is 2 and c
    // & 15 is 11, which gives %2B.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string tracePath() {
    return testsupport::testRoot() + "/heartbeat.log";
}

std::string traceText() {
    return testsupport::readFile(tracePath());
}

// Rereads the whole trace file on each call, so a check also sees lines written by earlier steps
// of the same test.
bool traced(const std::string& text) {
    return traceText().find(text) != std::string::npos;
}

// A loopback port nothing listens on.
std::string closedAddress() {
    // The socket is bound but never listens, so a connection to its port is refused. It stays open
    // for the life of the process, so no other socket can take that port. The statics make every
    // call return the same address.
    static int holder = -1;
    static std::string address;
    if (holder < 0) {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        bind(holder, reinterpret_cast<sockaddr*>(&a), length);
        getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    return address;
}

// The status text that the fast beat threads report. Tests pass it through convertToJSON to
// rebuild the body they expect.
const std::wstring kStatus = L"ENGINE:1.2\nQUACNT:3\nPROFILENAME:Default";

class Heartbeat : public ::testing::Test {
protected:
    // The trace goes to a file under the test root so that traced() can search it. The ASSERT ends
    // the test early if the service registry key cannot be created. server_ is already constructed
    // when SetUp runs, so its address is known here.
    void SetUp() override {
        __trace__._inittrace(kitbase::utf8ToWide(tracePath()), TRACE_DEBUG, false, false, false);
        Registry key;
        ASSERT_TRUE(key.Create(getServiceRegPath()));
        setServer(L"https://" + kitbase::utf8ToWide(server_.address()));
    }

    // These write the server URL and interval options. Tests change them before creating the
    // HeartbeatREST or beat thread that uses them.
    static void setServer(const std::wstring& url) { _Options::instance().setOptionString(67u, url); }
    static void setInterval(int seconds) { _Options::instance().setOptionNumeric(68u, seconds); }

    // A thread object that beats fast: one "second" of the wait lasts `second`.
    static std::unique_ptr<ServiceHeartBeat> fastBeat(const std::wstring& client,
                                                      std::chrono::milliseconds second = 5ms) {
        // setSecondLength shrinks the unit of the interval wait. With an interval of 1 and the
        // default 5 ms, a beat follows the last one after about 5 ms plus the transfer time. The
        // fixed status provider keeps the body predictable.
        auto beat = std::make_unique<ServiceHeartBeat>(client);
        beat->setSecondLength(second);
        beat->setStatusProvider([] { return kStatus; });
        return beat;
    }

    HeartbeatServer server_;
};

struct UrlCase {
    const char* name;
    std::string configured;
    std::string url;
};

// gtest uses this to show a failing parameter by its name instead of its raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.name;
}

class HeartbeatUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HeartbeatUrl, AlwaysHttpsWithTheEndpointBehind) {
    // The URL is derived from the configured string alone; no server is contacted.
    EXPECT_EQ(GetParam().url, HeartbeatREST::heartbeatURL(GetParam().configured));
}

// An https scheme is kept with its letter case, http in any case becomes https, and a bare host
// gets https in front. /set_heartbeat is appended in every case, even after a query string. In the
// last case https appears only inside the query, so it does not count as a scheme.
INSTANTIATE_TEST_SUITE_P(
    Forms, HeartbeatUrl,
    ::testing::Values(
        UrlCase{"BareHostAndPath", "hb.example.net/api", "https://hb.example.net/api/set_heartbeat"},
        UrlCase{"Https", "https://hb.example.net", "https://hb.example.net/set_heartbeat"},
        UrlCase{"HttpsUpperCase", "HTTPS://hb.example.net", "HTTPS://hb.example.net/set_heartbeat"},
        UrlCase{"HttpIsReplaced", "http://hb.example.net:8080", "https://hb.example.net:8080/set_heartbeat"},
        UrlCase{"HttpMixedCase", "HtTp://hb.example.net", "https://hb.example.net/set_heartbeat"},
        UrlCase{"HttpsInsideOnly", "hb.example.net/r?to=https://x",
                "https://hb.example.net/r?to=https://x/set_heartbeat"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

struct TokenCase {
    const char* name;
    std::string client;
    std::string token;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class HeartbeatToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HeartbeatToken, GoldenVectors) {
    // The token depends on the client name only, so no server or option is involved.
    EXPECT_EQ(GetParam().token, HeartbeatREST::heartbeatToken(GetParam().client));
}

// sha256_hex(sha256_hex(reversed UTF-8 bytes, read back as UTF-8) + salt); the reversed
// bytes of a non-ASCII name are not valid UTF-8 and hash with U+FFFD in their place.
INSTANTIATE_TEST_SUITE_P(
    Names, HeartbeatToken,
    ::testing::Values(
        TokenCase{"Ascii", "acme-corp", "f099a615891e1afce556d51d281e848ccaed5d541de986fb6e812f520fd8efb9"},
        TokenCase{"NonAscii", "J\xc3\xb6rg GmbH",
                  "60d3b00f6c67afb7ec1037a85a8d6c103eee8bb156ab23bd5e4dbf316e71ad64"},
        TokenCase{"Empty", "", "6c09138d67cec475cc7484cce7d463cf205f22bf8c08cbcdcd9bd892be6a17f8"},
        TokenCase{"WithColon", "acme:corp",
                  "b35fe26ccda2e44b24df5d6d4ea84ec00dc66b1c407ece7faca6deaf6831342d"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// The client name contains a colon and is sent as it is, both in the Authorization user part and
// at the start of the record. The token is the WithColon golden vector. The body is the Base64 of
// client, machine ID and JSON status joined by colons, then percent-escaped.
TEST_F(Heartbeat, OneBeatCarriesAuthorizationAndTheEscapedBodyByteExact) {
    HeartbeatREST rest(L"acme:corp");
    // requestURL is the server that SetUp configured with the endpoint appended.
    EXPECT_EQ("https://" + server_.address() + "/set_heartbeat", rest.requestURL());
    EXPECT_EQ(0, rest.sendHeartbeat(convertToJSON(kStatus)));
    const auto got = server_.received(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("/set_heartbeat", got[0].path);
    const std::string token = "b35fe26ccda2e44b24df5d6d4ea84ec00dc66b1c407ece7faca6deaf6831342d";
    EXPECT_EQ("Basic " + Base64::encode("acme:corp:" + token), got[0].authorization);
    const std::string machine = WS2S(getMaschineID());
    const std::string record = "acme:corp:" + machine + ":" + WS2S(convertToJSON(kStatus));
    EXPECT_EQ(escaped(Base64::encode(record)), got[0].body);
    // A successful beat also writes its HTTP status to the trace.
    EXPECT_TRUE(traced("HTTP error code:200:No error"));
}

TEST_F(Heartbeat, NonAsciiClientNameTravelsAsUtf8) {
    // The wide name is sent as UTF-8, and C3 B6 is the UTF-8 form of U+00F6. Both the header and
    // the body expect those bytes.
    HeartbeatREST rest(L"J\u00f6rg GmbH");
    EXPECT_EQ(0, rest.sendHeartbeat(L"{}"));
    const auto got = server_.received(1);
    ASSERT_EQ(1u, got.size());
    const std::string token = "60d3b00f6c67afb7ec1037a85a8d6c103eee8bb156ab23bd5e4dbf316e71ad64";
    EXPECT_EQ("Basic " + Base64::encode("J\xc3\xb6rg GmbH:" + token), got[0].authorization);
    EXPECT_EQ(escaped(Base64::encode("J\xc3\xb6rg GmbH:" + WS2S(getMaschineID()) + ":{}")), got[0].body);
}

TEST_F(Heartbeat, EmptyClientNameStillBeats) {
    HeartbeatREST rest(L"");
    EXPECT_EQ(0, rest.sendHeartbeat(L"{}"));
    const auto got = server_.received(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Basic " + Base64::encode(":6c09138d67cec475cc7484cce7d463cf205f22bf8c08cbcdcd9bd892be6a17f8"),
              got[0].authorization);
    // The record begins with the empty name.
    EXPECT_EQ(escaped(Base64::encode(":" + WS2S(getMaschineID()) + ":{}")), got[0].body);
}

TEST_F(Heartbeat, HttpAndBareAddressesReachTheHttpsServer) {
    for (const std::wstring& url :
         {L"http://" + kitbase::utf8ToWide(server_.address()), kitbase::utf8ToWide(server_.address())}) {
        setServer(url);
        HeartbeatREST rest(L"acme-corp");
        EXPECT_EQ(0, rest.sendHeartbeat(L"{}")) << WS2S(url);
    }
    EXPECT_EQ(2u, server_.received(2).size());
}

// Both 401 and 500 give libcurl's CURLE_HTTP_RETURNED_ERROR, whose number 22 and message appear in
// the trace. The closed port then gives CURLE_COULDNT_CONNECT. sendHeartbeat returns libcurl
// result codes, not HTTP statuses.
TEST_F(Heartbeat, ErrorStatusesAndADownServerAreLibcurlResults) {
    for (int status : {401, 500}) {
        server_.answer(status);
        HeartbeatREST rest(L"acme-corp");
        EXPECT_EQ(CURLE_HTTP_RETURNED_ERROR, rest.sendHeartbeat(L"{}")) << status;
    }
    EXPECT_TRUE(traced("Failed to make the query:Code:22:Error:'HTTP response code said error'"));
    setServer(L"https://" + kitbase::utf8ToWide(closedAddress()));
    HeartbeatREST down(L"acme-corp");
    EXPECT_EQ(CURLE_COULDNT_CONNECT, down.sendHeartbeat(L"{}"));
}

// An empty server leaves requestURL empty, and sendHeartbeat returns CURLE_URL_MALFORMAT without
// contacting the server, tracing both lines checked below.
TEST_F(Heartbeat, NoServerConfiguredSendsNothingAndFails) {
    setServer(L"");
    HeartbeatREST rest(L"acme-corp");
    EXPECT_TRUE(rest.requestURL().empty());
    EXPECT_EQ(CURLE_URL_MALFORMAT, rest.sendHeartbeat(L"{}"));
    EXPECT_TRUE(traced("HearbeatStautsServer not configured"));
    EXPECT_TRUE(traced("Heartbeat not sent: no heartbeat server is configured"));
    EXPECT_TRUE(server_.received().empty());

    // The console test reports the failure instead of a success.
    testsupport::writeFile(WS2S(getConfigFile()), "heartbeatserverurl=\n");
    ASSERT_EQ(0, setSRegValue(L"ClientName", L"acme-corp"));
    EXPECT_NE(0, runHeartbeatTest());
    EXPECT_TRUE(server_.received().empty());
}

// The server answers 500 throughout, so three POSTs arriving shows that the thread keeps beating
// after each failure. The thread is stopped and joined before the trace checks, so the stop
// message is already in the file.
TEST_F(Heartbeat, ThreadBeatsEveryIntervalAndGoesOnAfterFailures) {
    setInterval(1);
    server_.answer(500);
    auto beat = fastBeat(L"acme-corp");
    EXPECT_EQ(L"HeartBeat", beat->getName());
    ASSERT_EQ(0, beat->run());
    const auto got = server_.received(3);
    // More than three may have arrived by the time received() wakes, hence the lower bound.
    EXPECT_GE(got.size(), 3u);
    beat->stop();
    beat->join(5000);  // a transfer in progress may outlast the shortened stop wait
    EXPECT_TRUE(beat->isFinished());
    EXPECT_TRUE(traced("Heartbeats are sent every 1 seconds"));
    EXPECT_TRUE(traced("Heartbeat is stopping"));
    const std::string record = "acme-corp:" + WS2S(getMaschineID()) + ":" + WS2S(convertToJSON(kStatus));
    EXPECT_EQ(escaped(Base64::encode(record)), got[0].body);
}

// An interval of 0 or below is replaced by 15, as the trace lines confirm. With a 1 ms step, the
// first beat cannot come sooner than 15 ms after run(). beats carries the count into the second
// round: if the first round left 4 POSTs, the second waits for a fifth.
TEST_F(Heartbeat, IntervalBelowOneCountsAsFifteen) {
    size_t beats = 0;
    for (int interval : {0, -5}) {
        setInterval(interval);
        auto beat = fastBeat(L"acme-corp", 1ms);
        const auto start = std::chrono::steady_clock::now();
        beat->run();
        ASSERT_GT(server_.received(beats + 1).size(), beats);
        // Fifteen "seconds" of one millisecond went by before the first beat.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
        beat->stop();
        beat->join(5000);  // a transfer in progress may outlast the shortened stop wait
        beats = server_.received().size();
    }
    const std::string log = traceText();
    EXPECT_EQ(std::string::npos, log.find("Heartbeats are sent every 0 seconds"));
    EXPECT_EQ(std::string::npos, log.find("Heartbeats are sent every -5 seconds"));
    EXPECT_NE(std::string::npos, log.find("Heartbeats are sent every 15 seconds"));
}

// Interval 15 with a 100 ms step puts the first beat 1.5 s away. A stop 50 ms in must return
// within 1 s with the thread already finished, so the thread notices the stop during its wait.
// Because the wait comes before the first beat, nothing is sent.
TEST_F(Heartbeat, StopDuringTheWaitEndsWithinAStepWithoutAnotherBeat) {
    setInterval(15);
    auto beat = fastBeat(L"acme-corp", 100ms);
    beat->run();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    beat->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(beat->isFinished());
    EXPECT_TRUE(traced("Heartbeat is stopping"));
    EXPECT_TRUE(server_.received().empty());
}

// With no server, each beat fails without any connection. After 50 ms of 1 ms steps the thread is
// still running.
TEST_F(Heartbeat, ThreadWithoutServerKeepsWaiting) {
    setServer(L"");
    setInterval(1);
    auto beat = fastBeat(L"acme-corp", 1ms);
    beat->run();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(beat->isRunning());
    beat->stop();
    beat->join(5000);  // a transfer in progress may outlast the shortened stop wait
    EXPECT_TRUE(server_.received().empty());
}

// The provider throws only on its first call. The thread traces the error and goes on, and the
// status from the second call gives the one beat that is awaited.
TEST_F(Heartbeat, FailingStatusDoesNotEndTheThread) {
    setInterval(1);
    std::atomic<int> calls{0};
    auto beat = fastBeat(L"acme-corp");
    beat->setStatusProvider([&calls]() -> std::wstring {
        if (calls++ == 0)
            throw std::runtime_error("status unavailable");
        return kStatus;
    });
    beat->run();
    EXPECT_EQ(1u, server_.received(1).size());
    beat->stop();
    beat->join(5000);  // a transfer in progress may outlast the shortened stop wait
    EXPECT_TRUE(traced("Unexpected error committing heartbeat events"));
}

// The config file names the server, but the registry has no ClientName yet, so the first run
// returns -1 and sends nothing. Once the name is set, one beat goes out, authorized with the Ascii
// golden token.
TEST_F(Heartbeat, ConsoleTestSendsOneBeatWhenTheClientNameIsKnown) {
    const std::string config = WS2S(getConfigFile());
    testsupport::writeFile(config, "heartbeatserverurl=https://" + server_.address() + "\n");
    EXPECT_EQ(-1, runHeartbeatTest());
    EXPECT_TRUE(server_.received().empty());

    ASSERT_EQ(0, setSRegValue(L"ClientName", L"acme-corp"));
    setServer(L"");  // the file's value comes back with the reading
    EXPECT_EQ(0, runHeartbeatTest());
    const auto got = server_.received(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Basic " + Base64::encode(
                             "acme-corp:f099a615891e1afce556d51d281e848ccaed5d541de986fb6e812f520fd8efb9"),
              got[0].authorization);
}

}  // namespace
