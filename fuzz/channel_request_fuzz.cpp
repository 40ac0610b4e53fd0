// One exchange of the command server on a socket pair, plain and scrambled: the input
// is what the peer sends before it closes its side. The handler echoes the request,
// so the answer read back shows exactly what the server made of the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "kitbase/core/base64.h"
#include "kitbase/core/md5.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/command_thread_base.h"
#include "kitbase/services/protocol_encryption.h"

namespace {

class EchoHandler : public CommandThreadBase {
public:
    unsigned int handleCommand() override {
        answer = request;
        return 0;
    }
};

class ScrambledEchoHandler : public EchoHandler {
public:
    ScrambledEchoHandler() : scrambler(WS2S(MD5Text(CommandThreadBase::MYTOKEN))) {}
    std::string Decrypt(const std::string& text) override {
        std::string out;
        return scrambler.DecryptTextB64(text, out) == 0 ? out : std::string();
    }
    std::string Encrypt(const std::string& text) override {
        std::string out;
        return scrambler.EncryptTextB64(text, out) == 0 ? out : std::string();
    }
    ProtocolEncryptionBase scrambler;
};

// Runs one exchange with `data` as the peer's bytes; the answer bytes read back.
std::string runExchange(CommandThreadBase& handler, const std::string& data) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fuzzsupport::fail("no socket pair");
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fds[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            fuzzsupport::fail("cannot feed the exchange");
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    if (handler.main(fds[0], L"127.0.0.1") != 0)
        fuzzsupport::fail("a whole request was not answered");
    std::string answer;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(fds[1], buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    close(fds[1]);
    return answer;
}

std::string trimmed(std::string text) {
    ttrim_all(text);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __trace__.setTraceLevel(TRACE_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs would fill the socket pair before the server reads.
    if (size > 65536)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string beforeNul = bytes.substr(0, bytes.find('\0'));

    EchoHandler plain;
    std::string answer = runExchange(plain, bytes);
    std::string expected = trimmed(beforeNul);
    if (plain.getRequest() != expected)
        fuzzsupport::fail("plain request is not the trimmed text before the first NUL");
    if (answer != expected + "\n")
        fuzzsupport::fail("plain answer is not the answer text and one line feed");

    ScrambledEchoHandler scrambled;
    answer = runExchange(scrambled, bytes);
    const std::string& request = scrambled.getRequest();
    const std::string blanks = " \t\r\n";
    if (!request.empty() && (blanks.find(request.front()) != std::string::npos ||
                             blanks.find(request.back()) != std::string::npos))
        fuzzsupport::fail("scrambled request is not trimmed");
    if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1)
        fuzzsupport::fail("scrambled answer does not end in exactly one line feed");
    std::string back;
    if (request.empty()) {
        if (answer != "\n")
            fuzzsupport::fail("empty scrambled answer is not a lone line feed");
    } else if (scrambled.scrambler.DecryptTextB64(answer, back) != 0 || back != request) {
        fuzzsupport::fail("scrambled answer does not unscramble to the request");
    }
    return 0;
}
