// DownloadFile against a loopback server: downloads into files and memory, the request
// set-up, redirects, time-outs, failures that leave no file behind, cookie log-in.
#include "kitbase/services/download_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kitbase/core/base64.h"
#include "kitbase/core/strings.h"
#include "kitbase/services/curl_callbacks.h"
#include "loopback_http_server.h"
#include "support/test_root.h"

namespace fs = std::filesystem;
using testhttp::Answer;
using testhttp::ClosedPort;
using testhttp::LoopbackServer;
using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Short form used throughout, since DownloadFile takes wide strings.
std::wstring w(const std::string& s) {
    return S2WS(s);
}

// Bytes as a server sends them, zero bytes included.
const std::string kBinary("\x1f\x8b\x08\x00zero\0byte\xff\r\n", 17);

class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("downloads");
        // The gzip header comes with a body that is sent as it is, so a client that decoded it
        // would change the bytes or fail.
        server.route("/file.bin", Answer{200, kBinary, {{"Content-Encoding", "gzip"}}, {}});
        server.route("/text", Answer{200, "h\xC3\xA4llo\0tail", {}, {}});
        server.route("/empty", Answer{200, "", {}, {}});
    }
    std::string url(const std::string& path) const { return server.base() + path; }
    // GET with an empty body and an empty user, so no credentials are sent; returns d so a call
    // can be chained.
    DownloadFile& prepared(DownloadFile& d, const std::string& path = "/file.bin") {
        d.setOpt(w(url(path)), L"GET", L"", L"", L"");
        return d;
    }

    LoopbackServer server;
    std::string dir;
};

}  // namespace

TEST_F(DownloadFileTest, DownloadsTheBodyExactlyAsSentAndReusesTheSetUp) {
    DownloadFile d;
    ASSERT_TRUE(d.isInitialized());
    prepared(d);
    long code = 0;
    // The overload with a code also reports the HTTP status.
    ASSERT_EQ(d.download(w(url("/file.bin")), w(dir + "/a.bin"), code), CURLE_OK);
    EXPECT_EQ(code, 200);
    // Not decoded, although the server calls it gzip.
    EXPECT_EQ(readFile(dir + "/a.bin"), kBinary);
    // A download is never executable by itself.
    EXPECT_EQ(fs::status(dir + "/a.bin").permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    // A second download with the same set-up truncates an existing target.
    writeFile(dir + "/b.bin", std::string(100, 'x'));
    // b.bin held 100 bytes before, so an equal result of 17 bytes shows the old file was
    // truncated.
    ASSERT_EQ(d.download(w(url("/file.bin")), w(dir + "/b.bin")), CURLE_OK);
    EXPECT_EQ(readFile(dir + "/b.bin"), kBinary);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // An empty user means setOpt adds no Authorization header.
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));

    // The constructor with an address and a target downloads at once.
    DownloadFile now(w(url("/file.bin")), w(dir + "/c.bin"));
    // The constructor itself performed the download.
    EXPECT_EQ(readFile(dir + "/c.bin"), kBinary);
}

TEST_F(DownloadFileTest, FailedDownloadsLeaveNoFileBehind) {
    ClosedPort closed;
    server.route("/slow", Answer{200, "late", {}, std::chrono::milliseconds(1500)});
    writeFile(dir + "/existing", "old content");
    struct Case {
        const char* what;
        std::string url;
        std::string target;
        // CURLE_OK is never the expected result here; it marks cases where any failure code will
        // do.
        CURLcode expected;  // CURLE_OK: any failure
    } cases[] = {
        {"HTTP status 404 over an existing file", url("/missing"), dir + "/existing",
         CURLE_HTTP_RETURNED_ERROR},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closed.port()) + "/f", dir + "/refused",
         CURLE_COULDNT_CONNECT},
        {"time-out", url("/slow"), dir + "/slow", CURLE_OPERATION_TIMEDOUT},
        {"missing folder", url("/file.bin"), dir + "/no/such/folder/f", CURLE_OK},
        {"a file as folder", url("/file.bin"), dir + "/existing-file/f", CURLE_OK},
        {"unwritable folder", url("/file.bin"), "/proc/kitbase-download-test", CURLE_OK},
    };
    // Written after the cases are set up but before the loop, so "a file as folder" meets an
    // ordinary file where a folder should be.
    writeFile(dir + "/existing-file", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadFile d;
        prepared(d);
        // 300 ms is shorter than the 1500 ms delay of /slow.
        ASSERT_EQ(d.my_curl_easy_setopt(CURLOPT_TIMEOUT_MS, 300), CURLE_OK);
        CURLcode r = d.download(w(c.url), w(c.target));
        // For local write failures the exact code is not fixed, so only the failure itself is
        // checked.
        if (c.expected != CURLE_OK)
            EXPECT_EQ(r, c.expected);
        else
            EXPECT_NE(r, CURLE_OK);
        // This includes /existing: a 404 removes the old file instead of leaving its old content.
        EXPECT_FALSE(fs::exists(c.target));
    }
    // The file used as a folder must survive, since only a path below it was written to.
    EXPECT_TRUE(fs::exists(dir + "/existing-file"));
}

TEST_F(DownloadFileTest, RedirectsAreFollowedUpToTen) {
    // /hop/0 -> /hop/1 -> ... -> /hop/N -> /file.bin
    for (int i = 0; i < 12; ++i)
        server.route("/hop/" + std::to_string(i),
                     Answer{302, "", {{"Location", "/hop/" + std::to_string(i + 1)}}, {}});
    server.route("/hop/12", Answer{302, "", {{"Location", "/file.bin"}}, {}});
    DownloadFile d;
    prepared(d);
    // /hop/3 needs 9 redirects to reach /hop/12 and a 10th to reach /file.bin; /hop/0 would need
    // 13, so that download fails and leaves no file.
    ASSERT_EQ(d.download(w(url("/hop/3")), w(dir + "/r")), CURLE_OK);
    EXPECT_EQ(readFile(dir + "/r"), kBinary);
    EXPECT_EQ(d.download(w(url("/hop/0")), w(dir + "/far")), CURLE_TOO_MANY_REDIRECTS);
    EXPECT_FALSE(fs::exists(dir + "/far"));
}

TEST_F(DownloadFileTest, MethodCredentialsAndBodyGoOutAsSetUp) {
    server.route("/post", Answer{200, "ok", {}, {}});
    struct Case {
        const char* what;
        std::wstring method, body, user, password;
        std::string expectedBody, expectedAuthorization;
    } cases[] = {
        {"credentials and an escaped body", L"POST", L"key=a b&c=\u00e4/\"", L"user", L"p:w rd",
         "key%3Da%20b%26c%3D%C3%A4%2F%22", "Basic " + WS2S(Base64::encode(L"user:p:w rd"))},
        {"empty user: no credentials", L"GET", L"", L"", L"secret", "", ""},
    };
    // In the first case '=' becomes %3D, ' ' %20, '&' %26, 'ä' %C3%A4, '/' %2F and '"' %22, and
    // the colon inside the password stays in the Base64 of "user:p:w rd". The second case shows
    // that an empty user sends no credentials, even with a password.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = server.requests().size();
        DownloadFile d;
        d.setOpt(w(url("/post")), c.method, c.body, c.user, c.password);
        std::wstring content;
        ASSERT_EQ(d.downloadContent(w(url("/post")), content), CURLE_OK);
        EXPECT_EQ(content, L"ok");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, WS2S(c.method));
        EXPECT_EQ(r.body, c.expectedBody);
        // A request without Content-Length counts as a body of 0 bytes.
        EXPECT_EQ(r.header("Content-Length").empty() ? "0" : r.header("Content-Length"),
                  std::to_string(c.expectedBody.size()));
        EXPECT_EQ(r.header("Authorization"), c.expectedAuthorization);
    }
}

TEST_F(DownloadFileTest, ContentIsTheTextUpToItsFirstZeroAndEmptyAnswersChangeNothing) {
    DownloadFile d;
    prepared(d, "/text");
    std::wstring content = L"before";
    ASSERT_EQ(d.downloadContent(w(url("/text")), content), CURLE_OK);
    // The UTF-8 answer arrives decoded into a wide string.
    EXPECT_EQ(content, L"h\u00e4llo");
    content = L"before";
    long code = 0;
    EXPECT_EQ(d.downloadContent(w(url("/empty")), content, code), CURLE_OK);
    EXPECT_EQ(code, 200);
    // An empty body leaves content as it was, and so does the failed request below.
    EXPECT_EQ(content, L"before");
    EXPECT_EQ(d.downloadContent(w(url("/missing")), content), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(content, L"before");
}

TEST_F(DownloadFileTest, ProxySetAfterTheSetUpCarriesBothDownloads) {
    LoopbackServer proxy;
    proxy.route("/update/idx/a.idx", Answer{200, "index", {}, {}});
    proxy.route("/files/p.exe", Answer{200, "package", {}, {}});
    ClosedPort closed;
    // Nothing listens at the origin, so only the proxy can answer.
    const std::string origin = "http://127.0.0.1:" + std::to_string(closed.port());
    DownloadFile d;
    d.setOpt(w(origin + "/update/idx/a.idx"), L"GET", L"", L"", L"");
    d.setProxy(w(proxy.base()));
    // The proxy is set after setOpt and still applies to both downloads.
    ASSERT_EQ(d.download(w(origin + "/update/idx/a.idx"), w(dir + "/a.idx")), CURLE_OK);
    ASSERT_EQ(d.download(w(origin + "/files/p.exe"), w(dir + "/p.exe")), CURLE_OK);
    EXPECT_EQ(readFile(dir + "/p.exe"), "package");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].proxied && requests[1].proxied);
    // setProxy also exported the proxy to the environment, where it is still set.
    EXPECT_EQ(std::string(getenv("http_proxy")), proxy.base());
}

TEST_F(DownloadFileTest, CookieLogInWritesTheJarOrAnswers95) {
    server.route("/login", Answer{200, "welcome", {{"Set-Cookie", "session=abc123; Path=/"}}, {}});
    const std::string jar = dir + "/cookies.txt";
    {
        DownloadFile d;
        d.setOpt(w(url("/login")), L"GET", L"", L"user", L"pw");
        WriteThis sink;
        ASSERT_EQ(
            curl_easy_setopt(static_cast<CURL*>(d.mycurl()), CURLOPT_WRITEDATA, static_cast<void*>(&sink)),
            CURLE_OK);
        // Held in a variable of the callback type, so the variadic curl_easy_setopt gets a
        // function pointer of the right type.
        curl_write_callback writer = writeMemoryCallback;
        curl_easy_setopt(static_cast<CURL*>(d.mycurl()), CURLOPT_WRITEFUNCTION, writer);
        // url("") is the server's base address; auth returns 0 and writes the session cookie into
        // the jar.
        EXPECT_EQ(d.auth(w(url("")), w(jar)), 0);
    }
    EXPECT_NE(readFile(jar).find("abc123"), std::string::npos);

    ClosedPort closed;
    DownloadFile refused;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port()) + "/login";
    refused.setOpt(w(nowhere), L"GET", L"", L"user", L"pw");
    // A refused connection makes auth return 95.
    EXPECT_EQ(refused.auth(w(nowhere), w(dir + "/none.txt")), 95);

    EXPECT_EQ(refused.getRequest(L"x", L"y"), CURLE_FAILED_INIT);
    EXPECT_EQ(refused.putRequest(L"x", L"y"), CURLE_FAILED_INIT);
    // Without a handle every setter answers 2; a download makes a new one.
    EXPECT_EQ(refused.uninit(), CURLE_OK);
    EXPECT_FALSE(refused.isInitialized());
    EXPECT_EQ(refused.uninit(), CURLE_FAILED_INIT);
    EXPECT_EQ(refused.my_curl_easy_setopt(CURLOPT_TIMEOUT, 1), CURLE_FAILED_INIT);
    EXPECT_EQ(refused.my_curl_easy_perform(), CURLE_FAILED_INIT);
    EXPECT_EQ(refused.auth(L"x", L"y"), CURLE_FAILED_INIT);
    // download creates a new handle, so the object is initialized again afterwards.
    EXPECT_EQ(refused.download(w(url("/file.bin")), w(dir + "/again")), CURLE_OK);
    EXPECT_TRUE(refused.isInitialized());
}
