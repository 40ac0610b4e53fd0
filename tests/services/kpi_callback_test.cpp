// Telemetry against a loopback recorder of the analytics requests.
#include "kitbase/services/kpi_callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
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
#include "kitbase/core/uuid.h"
#include "kitbase/platform/utf8.h"
#include "support/test_root.h"

namespace {

// Accepts connections on a loopback port and keeps each request's head.
class RequestRecorder {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then getsockname reads the
    // chosen port back; any failing step throws before the serving thread exists.
    RequestRecorder() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("recorder cannot listen");
        port_ = ntohs(address.sin_port);
        // The thread starts last, after listener_ and port_ are set, because serve() uses
        // listener_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    // serve() polls with a 20 ms timeout, so once stop_ is set its loop ends within about that
    // time and join() returns; the listener is closed only after the thread no longer uses it.
    ~RequestRecorder() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }

    std::string port() const { return std::to_string(port_); }

    // The requests so far, after waiting up to a second for `count` of them.
    std::vector<std::string> requests(size_t count = 0) {
        std::unique_lock<std::mutex> guard(lock_);
        // With count 0 the wait has zero length: the predicate is checked once and the current
        // list comes back at once. A nonzero count waits up to five seconds, and on timeout the
        // shorter list is returned, so callers check the size themselves.
        changed_.wait_for(guard, std::chrono::seconds(count ? 5 : 0),
                          [&] { return requests_.size() >= count; });
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The short poll lets the loop see stop_ even when no client ever connects.
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0)
                continue;
            std::string request;
            char buffer[65536];
            // Reads only until the blank line that ends an HTTP head, over as many recv calls as
            // needed for a large request. A peer that closes or fails early leaves a partial
            // request, which is still recorded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // The connection is closed with no reply, so the client under test only ever sees the
            // socket close after sending.
            close(peer);
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
            // Wakes any requests() caller so it rechecks the count.
            changed_.notify_all();
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor writes it on the test thread while serve() reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_: serve() appends, requests() copies.
    std::vector<std::string> requests_;
};

// A closed loopback port: bound, never listening.
std::string closedPort() {
    // Static, so the socket stays bound for the whole run: no other socket can take the port, and
    // since listen is never called, connecting to it is refused.
    static int holder = -1;
    static std::string port;
    if (holder < 0) {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(holder, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    return port;
}

struct Request {
    std::string path;  // "/track/?data=" or "/engage/?data="
    std::string json;  // the decoded batch
};

// Splits "GET <path><data> HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" and checks its frame.
Request parse(const std::string& raw) {
    // The request must end with exactly this tail, so any extra header fails the framing check.
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Request r;
    // rfind at position 0 is a prefix test; path stays empty when neither prefix matches.
    for (const char* path : {"/track/?data=", "/engage/?data="})
        if (raw.rfind(std::string("GET ") + path, 0) == 0)
            r.path = path;
    // The 4 skips "GET ". Example: "GET /track/?data=abcd" followed by the tail gives start 4 + 13
    // = 17, and data is the four characters "abcd".
    const size_t start = 4 + r.path.size();
    // The size test demands at least one data character between prefix and tail.
    const bool framed = !r.path.empty() && raw.size() > start + tail.size() &&
                        raw.compare(raw.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_TRUE(framed) << raw.substr(0, 200);
    // On a bad frame the failure is already recorded and an empty Request comes back, so later
    // checks compare against empty strings.
    if (!framed)
        return {};
    const std::string data = raw.substr(start, raw.size() - tail.size() - start);
    // The data must use only the standard Base64 alphabet, so any URL escaping of the payload
    // fails here.
    EXPECT_EQ(std::string::npos,
              data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    r.json = Base64::decode(data);
    return r;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching resumes after each match, so matches never overlap: "aa" in "aaaa" counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string traceText() {
    // Reads the whole trace file that SetUp pointed the trace at; tests search it for logged
    // messages.
    return testsupport::readFile(testsupport::testRoot() + "/telemetry.log");
}

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends the trace to telemetry.log under the test root at debug level, so the messages
        // checked below can be read back with traceText().
        __trace__._inittrace(kitbase::utf8ToWide(testsupport::testRoot() + "/telemetry.log"), TRACE_DEBUG,
                             false, false, false);
        Registry key;
        // The service registry key must exist before KPICallback reads or stores its identity
        // there.
        ASSERT_TRUE(key.Create(getServiceRegPath()));
        // Each test starts pointed at this fixture's recorder; tests that move the service point
        // it back before their object is destroyed.
        setMixPanelService("127.0.0.1", recorder_.port());
    }

    // The base properties every KPI event carries, as JSON members in key order.
    static std::string baseMembers() {
        // Built from the same OS and version getters the object uses, so the expected JSON follows
        // the machine the test runs on.
        return "\"OS\": \"Windows " + WS2S(getOSVersion()) + "\",\"Version\": \"" +
               WS2S(KPICallback().version()) + "\"";
    }

    // Constructed before SetUp runs, so its port is known when the service address is set.
    RequestRecorder recorder_;
};

// Without Initialize, each event is refused with a trace message naming the method, and nothing
// reaches the recorder, not even at destruction.
TEST_F(Telemetry, EventsBeforeInitializeAreRefused) {
    {
        KPICallback kpi;
        EXPECT_EQ(0u, kpi.OnError(L"early"));
        EXPECT_EQ(0u, kpi.OnUpdate(L"Engine", L"ok"));
    }
    // The inner block has ended, so destruction already had its chance to send; requests() with no
    // count returns at once.
    EXPECT_TRUE(recorder_.requests().empty());
    const std::string log = traceText();
    EXPECT_NE(std::string::npos,
              log.find("KPI properties not set for event KPICallback::OnError. Use setProperties first"));
    EXPECT_NE(std::string::npos,
              log.find("KPI properties not set for event KPICallback::OnUpdate. Use setProperties first"));
    EXPECT_EQ(2u, occurrences(log, "Telemetry disabled. No events will be sent."));
}

// Initialize(0) sets the properties yet keeps sending off: twelve events, more than one batch of
// ten, and an explicit flush send nothing, and no "properties not set" message is logged.
TEST_F(Telemetry, SwitchedOffSendsNothing) {
    {
        KPICallback kpi;
        kpi.Initialize(0);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(0u, kpi.OnError(L"dropped"));
        kpi.sendStatistics();
    }
    EXPECT_TRUE(recorder_.requests().empty());
    EXPECT_EQ(std::string::npos, traceText().find("KPI properties not set"));
}

TEST_F(Telemetry, PublicAddressIsAskedOnlyWhenAnEventIsBuiltWithTelemetryOn) {
    // A second recorder takes the public-address lookup requests.
    RequestRecorder lookup;
    setPublicIPService("127.0.0.1", lookup.port());
    {
        KPICallback kpi;
        kpi.Initialize(0);
        EXPECT_EQ(0u, kpi.OnError(L"dropped"));
        kpi.sendStatistics();
    }
    EXPECT_TRUE(lookup.requests().empty());
    {
        KPICallback kpi;
        kpi.Initialize(1);
        // Initialize alone asks nothing; the first event built asks once, and the second reuses
        // the answer, so the lookup count stays at 1.
        EXPECT_TRUE(lookup.requests().empty());
        kpi.OnError(L"first");
        kpi.OnUpdate(L"Engine", L"ok");
        EXPECT_EQ(1u, lookup.requests(1).size());
    }
    EXPECT_EQ(1u, lookup.requests().size());
    // The two pending events leave in one request when kpi is destroyed.
    EXPECT_EQ(1u, recorder_.requests(1).size());
    // Moves the lookup off this local recorder, which is destroyed at the end of the test.
    setPublicIPService("127.0.0.1", "9");
}

// A single queued event is held until destruction and then sent as a bare object, not as a
// one-element array.
TEST_F(Telemetry, SinglePendingEventGoesOutAtDestructionWithoutBrackets) {
    std::wstring id;
    // before and the later time() call bracket the event's timestamp, since its exact second
    // cannot be known.
    const int64_t before = time(nullptr);
    {
        KPICallback kpi;
        kpi.Initialize(1);
        id = kpi.distinctId();
        EXPECT_EQ(0u, kpi.OnError(L"Cannot start On Access scanning"));
        EXPECT_TRUE(recorder_.requests().empty());
    }
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    const Request r = parse(raw[0]);
    EXPECT_EQ("/track/?data=", r.path);
    std::smatch m;
    // The time value is taken from the JSON and pasted into the expected text, so the full
    // comparison does not depend on the clock.
    ASSERT_TRUE(std::regex_search(r.json, m, std::regex("\"time\": ([0-9]+),")));
    const int64_t stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, static_cast<int64_t>(time(nullptr)));
    // Member order: distinct_id, token, time, then the properties in key order, NAME ahead of the
    // base members.
    EXPECT_EQ("{ \"event\": \"ERROR\",\"properties\": {\"distinct_id\": \"" + WS2S(id) +
                  "\",\"token\": \"dfb346547f68ade11186c2895e357283\",\"time\": " + std::string(m[1]) +
                  ",\"NAME\": \"Cannot start On Access scanning\"," + baseMembers() + "}}",
              r.json);
}

// The batch size is ten: OnError returns 0 while it only queues and 1 when the tenth event
// triggers a send.
TEST_F(Telemetry, NineEventsWaitAndTheTenthSendsAnArrayOfTen) {
    KPICallback kpi;
    kpi.Initialize(1);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(0u, kpi.OnError(L"error " + std::to_wstring(i)));
    EXPECT_TRUE(recorder_.requests().empty());
    EXPECT_EQ(1u, kpi.OnError(L"error 9"));
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    const Request r = parse(raw[0]);
    EXPECT_EQ('[', r.json.front());
    EXPECT_EQ(']', r.json.back());
    EXPECT_EQ(10u, occurrences(r.json, "{ \"event\": \"ERROR\""));
    // Ten objects joined by commas give nine separators.
    EXPECT_EQ(9u, occurrences(r.json, "}},{ \"event\""));
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(std::string::npos, r.json.find("\"NAME\": \"error " + std::to_string(i) + "\"")) << i;
    // The queue is empty now: nothing more at sendStatistics.
    kpi.sendStatistics();
    EXPECT_EQ(1u, recorder_.requests().size());
    // A flush with an empty queue logs this message and sends nothing.
    EXPECT_NE(std::string::npos, traceText().find("No MixPanel events to commit"));
}

// OnUpdate's first argument becomes an upper-case key ("Engine" gives "ENGINE"); flushing two
// queued events sends one array, in queue order.
TEST_F(Telemetry, UpdateEventIsUpperCasedAndBatchesJoinWithCommas) {
    KPICallback kpi;
    kpi.Initialize(1);
    kpi.OnUpdate(L"Engine", L"ok");
    kpi.OnError(L"second");
    kpi.sendStatistics();
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    const std::string json = parse(raw[0]).json;
    EXPECT_EQ(0u, json.find("[{ \"event\": \"UPDATE\",\"properties\": {")) << json;
    EXPECT_NE(std::string::npos, json.find("\"ENGINE\": \"ok\"")) << json;
    EXPECT_NE(std::string::npos, json.find("}},{ \"event\": \"ERROR\",")) << json;
}

TEST_F(Telemetry, OddValuesAreEscapedAndKeepTheBatchValid) {
    KPICallback kpi;
    kpi.Initialize(1);
    for (int i = 0; i < 9; ++i)
        kpi.OnError(L"plain");
    // The tenth event triggers the send; it holds quotes, backslashes, a newline and a non-ASCII
    // letter, which must arrive as the two UTF-8 bytes written in the check below.
    kpi.OnError(L"file \"C:\\new\\tab\"\n\u00fcber");
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    const std::string json = parse(raw[0]).json;
    EXPECT_NE(std::string::npos, json.find("\"NAME\": \"file \\\"C:\\\\new\\\\tab\\\"\\n\xc3\xbc"
                                           "ber\""))
        << json;
    // Every quote left unescaped is a JSON delimiter: members and the array stay whole.
    std::string stripped = std::regex_replace(json, std::regex("\\\\."), "");
    EXPECT_EQ(0u, occurrences(stripped, "\"\"\""));
    EXPECT_EQ(10u, occurrences(stripped, "\"NAME\": \""));
    EXPECT_EQ(0u, occurrences(stripped, "\n"));
}

TEST_F(Telemetry, LargeBatchArrivesWhole) {
    KPICallback kpi;
    kpi.Initialize(1);
    // Ten values of 200,000 characters make a decoded batch of two million bytes, so the request
    // spans many recv calls and the whole of it must arrive.
    const std::wstring big(200000, L'x');
    for (int i = 0; i < 10; ++i)
        kpi.OnError(big);
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    EXPECT_EQ(10u, occurrences(parse(raw[0]).json, WS2S(big)));
}

TEST_F(Telemetry, UnreachableServiceDropsTheEventsWithOneWarning) {
    KPICallback kpi;
    kpi.Initialize(1);
    // Moved to the closed port after Initialize; the two events and the flush make one batch and
    // so one warning.
    setMixPanelService("127.0.0.1", closedPort());
    kpi.OnError(L"lost");
    kpi.OnError(L"lost too");
    kpi.sendStatistics();
    const std::string log = traceText();
    EXPECT_EQ(1u, occurrences(log, "Couldn't send data to MixPanel: 127.0.0.1//track/?data="));
    EXPECT_NE(std::string::npos, log.find("connect to server  failed"));
    // Not retried: the service is back, yet nothing is pending.
    setMixPanelService("127.0.0.1", recorder_.port());
    kpi.sendStatistics();
    EXPECT_TRUE(recorder_.requests().empty());
    // Exactly once: only this second flush finds the queue empty.
    EXPECT_EQ(1u, occurrences(traceText(), "No MixPanel events to commit"));
}

TEST_F(Telemetry, UnknownHostIsReportedAndEventsDropped) {
    KPICallback kpi;
    kpi.Initialize(1);
    // Names under .invalid never resolve; the lookup failure is traced and OnError still returns
    // 0.
    setMixPanelService("no-such-host.invalid", "80");
    EXPECT_EQ(0u, kpi.OnError(L"x"));
    kpi.sendStatistics();
    EXPECT_NE(std::string::npos, traceText().find("Could not get socket infos for tracking "));
    // Points back at the recorder before kpi is destroyed at the end of the test.
    setMixPanelService("127.0.0.1", recorder_.port());
}

TEST_F(Telemetry, IdentityIsMadeOnceAndKeptInTheRegistry) {
    // The first object creates a UUID and stores it under UUID; later objects read it back, and a
    // value written there directly is used as is, even when it is not a valid UUID.
    EXPECT_TRUE(getSRegValue(L"UUID").empty());
    std::wstring first;
    {
        KPICallback kpi;
        first = kpi.distinctId();
    }
    EXPECT_TRUE(isUUIDValid(first)) << WS2S(first);
    EXPECT_EQ(first, getSRegValue(L"UUID"));
    KPICallback again;
    EXPECT_EQ(first, again.distinctId());

    ASSERT_EQ(0, setSRegValue(L"UUID", L"kept-identity"));
    KPICallback kept;
    EXPECT_EQ(L"kept-identity", kept.distinctId());
}

// addUser discards the queued event and sends one /engage request whose $set holds the added
// versions and the base properties in key order; its two arguments do not appear in the output,
// and each backslash in the path is doubled exactly once.
TEST_F(Telemetry, UserRecordDropsPendingEventsAndCarriesVersionsEscapedOnce) {
    KPICallback kpi;
    kpi.Initialize(1);
    kpi.OnError(L"pending, dropped");
    kpi.addVersions({{L"Engine", L"1.2.3"}, {L"Path", L"C:\\Program Files\\x"}});
    EXPECT_EQ(1u, kpi.addUser(L"unused", L"unused"));
    const auto raw = recorder_.requests(1);
    ASSERT_EQ(1u, raw.size());
    const Request r = parse(raw[0]);
    EXPECT_EQ("/engage/?data=", r.path);
    const std::string id = WS2S(kpi.distinctId());
    EXPECT_EQ(
        "{ \"$distinct_id\": \"" + id +
            "\",\"$token\": \"dfb346547f68ade11186c2895e357283\",\"$set\": {\"name\": \"UserRegistration\","
            "\"Engine\": \"1.2.3\",\"OS\": \"Windows " +
            WS2S(getOSVersion()) + "\",\"Path\": \"C:\\\\Program Files\\\\x\",\"Version\": \"" +
            WS2S(kpi.version()) + "\",\"reason\": \"register-user\"}}",
        r.json);
    // The discarded event stays gone: this flush sends nothing more.
    kpi.sendStatistics();
    EXPECT_EQ(1u, recorder_.requests().size());
}

TEST_F(Telemetry, ThreadsShareOneObject) {
    {
        KPICallback kpi;
        kpi.Initialize(1);
        std::vector<std::thread> threads;
        // Four threads, 25 events each, 100 in all on one object.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&kpi, t] {
                for (int i = 0; i < 25; ++i)
                    kpi.OnError(L"thread " + std::to_wstring(t));
            });
        for (auto& thread : threads)
            thread.join();
    }
    // 100 events, nothing lost or sent twice. A commit takes every event queued by then,
    // so threads racing a flush may send more requests than ten: count the events until
    // the recorder has read them all.
    auto countEvents = [&] {
        size_t events = 0;
        for (const std::string& request : recorder_.requests())
            events += occurrences(parse(request).json, "{ \"event\": \"ERROR\"");
        return events;
    };
    // First waits for at least ten requests, then polls until 100 events are counted or five
    // seconds pass; the extra 50 ms sleep lets a late duplicate show up before the final count.
    recorder_.requests(10);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countEvents() < 100u && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more arrives
    EXPECT_EQ(100u, countEvents());
}

TEST(KPICallbackBasics, ClassNameAndToken) {
    // The token must be exactly 32 lowercase hex characters, and propertiesSet turns true only
    // with Initialize.
    EXPECT_EQ(32u, std::wstring(KPI_PROJECT_TOKEN).size());
    EXPECT_EQ(std::wstring::npos, std::wstring(KPI_PROJECT_TOKEN).find_first_not_of(L"0123456789abcdef"));
    KPICallback kpi;
    EXPECT_EQ(L"KPI", kpi.className());
    EXPECT_EQ(KPI_PROJECT_TOKEN, kpi.token());
    EXPECT_FALSE(kpi.propertiesSet());
    kpi.Initialize(1);
    EXPECT_TRUE(kpi.propertiesSet());
}

}  // namespace
