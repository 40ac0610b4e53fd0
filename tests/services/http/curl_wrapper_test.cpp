// CURLWrapper and the transfer callbacks, against a loopback server.
#include "kitbase/services/curl_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "kitbase/core/strings.h"
#include "kitbase/services/curl_callbacks.h"
#include "loopback_http_server.h"

// Huge allocation requests in the writer test must fail, not abort the sanitiser run.
extern "C" const char* __asan_default_options() {
    // Makes the sanitizer allocator return null for impossible sizes instead of reporting and
    // aborting, so the writer's refusal path can run under ASan and TSan.
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

// The heartbeat client derives from it and is destroyed through it.
static_assert(std::has_virtual_destructor_v<CURLWrapper>);

using testhttp::Answer;
using testhttp::ClosedPort;
using testhttp::LoopbackServer;

namespace {

// Escapes as libcurl does: everything but letters, digits and "-._~".
std::string escaped(const std::string& text) {
    // Digits of the hex form, indexed by each 4-bit half of a byte.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || strchr("-._~", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high 4 bits come first: a blank (0x20) becomes "%20", and 0xC3 becomes "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

TEST(CurlCallbacks, MemoryWriterAppendsKeepsAZeroAndKeepsItsBlockWhenItCannotGrow) {
    WriteThis mem;
    char first[] = "abc";
    char second[] = "de";
    // The callback takes size * count bytes and must return that same number to accept them; the
    // second call passes 2 bytes as one item of size 2.
    EXPECT_EQ(writeMemoryCallback(first, 1, 3, &mem), 3u);
    EXPECT_EQ(writeMemoryCallback(second, 2, 1, &mem), 2u);
    ASSERT_EQ(mem.size, 5u);
    // STREQ works only because the writer keeps a zero byte after the collected data.
    EXPECT_STREQ(mem.memory, "abcde");

    char* block = mem.memory;
    // size * count overflows, and a block too large to allocate: both refused, the
    // collected bytes stay where they are.
    EXPECT_EQ(writeMemoryCallback(first, 2, SIZE_MAX / 2 + 1, &mem), 0u);
    EXPECT_EQ(writeMemoryCallback(first, 1, SIZE_MAX / 4, &mem), 0u);
    EXPECT_EQ(mem.memory, block);
    EXPECT_EQ(mem.size, 5u);
    EXPECT_STREQ(mem.memory, "abcde");
    // A null user pointer is refused with 0 bytes taken.
    EXPECT_EQ(writeMemoryCallback(first, 1, 1, nullptr), 0u);
}

TEST(CurlCallbacks, MemoryReaderHandsOutTheRestAndPrintsOnlyTheRemainingBytes) {
    // Bytes behind the remaining count must never be read or printed.
    const char text[] = "abcdefSECRET";
    ReadThis state;
    state.readptr = text;
    state.sizeleft = 6;
    // Zero-filled and larger than any single read, so each read lands inside it.
    char buffer[8] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(readMemoryCallback(buffer, 1, 4, &state), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Offers 2 * 4 = 8 bytes, but only 2 of the 6 remain, so the reader hands out 2.
    EXPECT_EQ(readMemoryCallback(buffer, 2, 4, &state), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    // Nothing remains, so the reader returns 0, which libcurl reads as the end of the body.
    EXPECT_EQ(readMemoryCallback(buffer, 1, 4, &state), 0u);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Only the second and third calls appear in the capture, and neither shows any byte past the
    // six handed out.
    EXPECT_EQ(printed, "\n2 bytes='ef'\n0 bytes=''");
    EXPECT_EQ(printed.find("SECRET"), std::string::npos);
}

TEST(CurlCallbacks, FileWriterAndHeaderSinkRefuseMissingData) {
    char data[] = "x";
    // The file writer answers (size_t)-1 to a null stream, null data or a size of SIZE_MAX; that
    // never equals the bytes offered, so libcurl would treat it as a write error.
    EXPECT_EQ(writeFileCallback(data, 1, 1, nullptr), static_cast<size_t>(-1));
    EXPECT_EQ(writeFileCallback(nullptr, 1, 1, stdout), static_cast<size_t>(-1));
    EXPECT_EQ(writeFileCallback(data, static_cast<size_t>(-1), 1, stdout), static_cast<size_t>(-1));
    int sink = 0;
    // The header sink accepts all 7 bytes for any non-null user pointer and refuses them when the
    // pointer is null.
    EXPECT_EQ(headerCallback(data, 1, 7, &sink), 7u);
    EXPECT_EQ(headerCallback(data, 1, 7, nullptr), 0u);
}

TEST(CurlWrapperTest, JsonRequestCarriesTheHeaderSetAndTheBodyExactlyAsEscaped) {
    LoopbackServer server;
    server.route("/beat", Answer{200, "{\"ok\":true}", {}, {}});
    CURLWrapper client;
    ASSERT_TRUE(client.isInitialized());
    ASSERT_NE(client.mycurl(), nullptr);
    // The second argument ends up verbatim as the Authorization header, as checked below.
    client.setOpt(server.base() + "/beat", "Basic dG9rZW4=");
    // Characters that need escaping, multi-byte UTF-8 and a blank.
    const std::string body = "{\"name\":\"a b&c=d/\xC3\xA4%\"}";
    // The server receives the escaped form of this body, so the wrapper escapes POSTFIELDS strings
    // before handing them over.
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_POSTFIELDS, body), CURLE_OK);
    WriteThis answer;
    // Only WRITEDATA is given here, yet the answer arrives in this WriteThis, so setOpt must
    // already have installed the memory writer.
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer)), CURLE_OK);
    long code = 0;
    ASSERT_EQ(client.my_curl_easy_perform(code), CURLE_OK);
    // The overload with a code fills in the HTTP status of the last transfer.
    ASSERT_EQ(client.my_curl_easy_getinfo(code), CURLE_OK);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(std::string(answer.memory, answer.size), "{\"ok\":true}");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, escaped(body));
    // Content-Length counts the escaped bytes, not the characters of the original body.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(escaped(body).size()));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "WebFilter");
    EXPECT_EQ(r.header("Authorization"), "Basic dG9rZW4=");
}

TEST(CurlWrapperTest, ABlankIsSentAsItsThreeCharacterEscape) {
    LoopbackServer server;
    server.route("/b", Answer{});
    CURLWrapper client;
    client.setOpt(server.base() + "/b", "x");
    // Also through the copying option, and a second body replaces the first whole.
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_COPYPOSTFIELDS, std::string("a much longer first body")),
              CURLE_OK);
    // The shorter second body must replace the first whole: "a b" escapes to "a%20b", 5 bytes, so
    // no tail of the longer first body may follow it.
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_COPYPOSTFIELDS, std::string("a b")), CURLE_OK);
    WriteThis answer;
    client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    ASSERT_EQ(client.my_curl_easy_perform(), CURLE_OK);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "a%20b");
    EXPECT_EQ(requests[0].header("Content-Length"), "5");
}

TEST(CurlWrapperTest, TheReaderFeedsTheBodyWhenNoFieldsAreGiven) {
    LoopbackServer server;
    server.route("/r", Answer{});
    CURLWrapper client;
    client.setOpt(server.base() + "/r", "");
    // With no POSTFIELDS set, the body is pulled through the reader from READDATA, and
    // POSTFIELDSIZE gives libcurl its length.
    const std::string body = "{\"raw\": \"not escaped\"}";
    ReadThis source;
    source.readptr = body.data();
    source.sizeleft = body.size();
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_READDATA, static_cast<void*>(&source)), CURLE_OK);
    ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_POSTFIELDSIZE, static_cast<int>(body.size())), CURLE_OK);
    WriteThis answer;
    client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    // The reader prints what it hands out, and capturing stdout keeps that out of the test log.
    testing::internal::CaptureStdout();
    CURLcode r = client.perform();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, CURLE_OK);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A body fed through the reader arrives exactly as given, without escaping.
    EXPECT_EQ(requests[0].body, body);
}

TEST(CurlWrapperTest, FailuresAreLibcurlsCodesUnchanged) {
    LoopbackServer server;
    server.route("/slow", Answer{200, "late", {}, std::chrono::milliseconds(1500)});
    ClosedPort closed;
    struct Case {
        const char* what;
        std::string url;
        CURLcode expected;
        // A status of -1 means the HTTP status is not checked for this case.
        long status;
    } cases[] = {
        {"HTTP status 404", server.base() + "/missing", CURLE_HTTP_RETURNED_ERROR, 404},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x",
         CURLE_COULDNT_CONNECT, 0},
        {"time-out", server.base() + "/slow", CURLE_OPERATION_TIMEDOUT, -1},
        {"malformed address", "http://[::1", CURLE_URL_MALFORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CURLWrapper client;
        client.setOpt(c.url, "");
        // The request's own time limit is shortened for the test.
        ASSERT_EQ(client.my_curl_easy_setopt(CURLOPT_TIMEOUT_MS, 300), CURLE_OK);
        WriteThis answer;
        client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
        long code = -1;
        // A 404 counts as a transfer failure here, so setOpt must turn on libcurl's fail-on-error
        // behaviour.
        EXPECT_EQ(client.my_curl_easy_perform(code), c.expected);
        // Reading the status succeeds even after a failed transfer.
        EXPECT_EQ(client.my_curl_easy_getinfo(code), CURLE_OK);
        if (c.status >= 0) {
            EXPECT_EQ(code, c.status);
        }
        // The overload without a code, run on the same handle, returns the same libcurl code.
        EXPECT_EQ(client.perform(), c.expected);
    }
    CURLWrapper client;
    // getCURLError gives libcurl's message for a code as a wide string.
    EXPECT_EQ(client.getCURLError(CURLE_OK), L"No error");
    EXPECT_EQ(client.getCURLError(CURLE_COULDNT_CONNECT), L"Couldn't connect to server");
}

TEST(CurlWrapperTest, ResetDropsTheSetUpAndOptionErrorsAreReturned) {
    LoopbackServer server;
    CURLWrapper client;
    client.setOpt(server.base() + "/missing", "");
    WriteThis answer;
    client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    EXPECT_EQ(client.my_curl_easy_perform(), CURLE_HTTP_RETURNED_ERROR);
    // Back to libcurl's defaults: a 404 is no transfer failure any more.
    client.my_curl_easy_reset();
    client.my_curl_easy_setopt(CURLOPT_URL, server.base() + "/missing");
    // The callback is passed through the void* overload, hence the cast.
    client.my_curl_easy_setopt(CURLOPT_WRITEFUNCTION, reinterpret_cast<void*>(&writeMemoryCallback));
    client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    EXPECT_EQ(client.my_curl_easy_perform(), CURLE_OK);
    long code = 0;
    client.my_curl_easy_getinfo(code);
    EXPECT_EQ(code, 404);
    // A value libcurl refuses comes back as its own code.
    EXPECT_EQ(client.my_curl_easy_setopt(CURLOPT_USE_SSL, 99), CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST(CurlWrapperTest, ProxyGoesToTheHandleAndTheEnvironmentOnlyWhenGiven) {
    LoopbackServer proxy;
    proxy.route("/beat", Answer{200, "via proxy", {}, {}});
    ClosedPort closed;
    // Clears the variable first, so the first check does not depend on the test environment.
    unsetenv("http_proxy");
    CURLWrapper client;
    // An empty proxy leaves the environment alone.
    client.setProxy(L"");
    EXPECT_EQ(getenv("http_proxy"), nullptr);

    // The target itself is a loopback port where nothing listens: only the proxy answers.
    const std::string target = "http://127.0.0.1:" + std::to_string(closed.port()) + "/beat";
    client.setOpt(target, "");
    // Sets the proxy both on the handle and in the http_proxy variable.
    client.setProxy(S2WS(proxy.base()));
    ASSERT_NE(getenv("http_proxy"), nullptr);
    EXPECT_EQ(std::string(getenv("http_proxy")), proxy.base());
    // Other threads may be reading it: the same value again leaves it untouched.
    const char* before = getenv("http_proxy");
    client.setProxy(S2WS(proxy.base()));
    // Pointer equality shows the variable was not set again, so a pointer another thread got
    // earlier stays valid.
    EXPECT_EQ(getenv("http_proxy"), before);
    WriteThis answer;
    client.my_curl_easy_setopt(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    ASSERT_EQ(client.my_curl_easy_perform(), CURLE_OK);
    EXPECT_EQ(std::string(answer.memory, answer.size), "via proxy");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].proxied);
    // The proxy sees the absolute target it was asked for, including the closed port.
    EXPECT_EQ(requests[0].target, target);
}
