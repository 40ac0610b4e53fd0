/*
 * Implements the command channel's client. Each exchange takes the channel lock and connects if no
 * socket is open. It sends the Encrypt-ed request with a line feed, then reads until the server
 * closes, stays silent past the idle limit, or exceeds the size cap, and closes the socket. The
 * typed commands build a keyword, run it through communicate, and map the answer to a result code.
 * Encrypt and Decrypt pass text through unchanged here, and ProtocolClientEnc overrides them.
 * answered_ records whether the last exchange produced an answer and backs isServerOnline.
 */
#include "kitbase/services/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/config_options.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/socket_io.h"
#include "kitbase/platform/winerror.h"
#include "kitbase/services/protocol_encryption.h"
#include "kitbase/services/protocol_vocabulary.h"

namespace {

// Key in the option table whose numeric value is the default port for the one-argument
// constructor.
constexpr unsigned int kPortOption = 4;
// Size of each recv; an answer is assembled from pieces of at most this many bytes.
constexpr size_t kReceiveChunk = 64 * 1024;

}  // namespace

int getNativeErrorCode() {
    return static_cast<int>(GetLastError());
}

// port_ holds the port as text (T2S) and is turned back into a number with S2I when connecting.
ProtocolClient::ProtocolClient(const std::wstring& clientName, const std::wstring& address, int port)
    : address_(WS2S(address)), port_(T2S(port)), clientName_(clientName) {
    if (address_.empty()) {
        __trace__.error(L"Could not use the provided server address. Setting the default value.");
        address_ = "127.0.0.1";
    }
    if (clientName_.empty())
        clientName_ = L"Unspecified_Client";
}

// Delegates with loopback and the configured port; the trace runs after delegation, so it shows
// the values as stored.
ProtocolClient::ProtocolClient(const std::wstring& clientName)
    : ProtocolClient(clientName, L"127.0.0.1", ConfigurationOptions().getOptionNumeric(kPortOption)) {
    __trace__.debug(L"Ready to connect to addr:'%ls'  port:%d", S2WS(address_), static_cast<int>(S2T(port_)));
}

// Closes any open socket so the descriptor does not outlive the client.
ProtocolClient::~ProtocolClient() {
    disconnect();
}

// Identity in the plain client; communicate calls Encrypt and Decrypt virtually, so
// ProtocolClientEnc's scrambling applies to every command without changes here.
std::string ProtocolClient::Decrypt(const std::string& text) {
    return text;
}

std::string ProtocolClient::Encrypt(const std::string& text) {
    return text;
}

// Atomics let these change while another thread is inside an exchange; communicate reads them once
// at the start of reading, so a change takes effect from the next command.
void ProtocolClient::setAnswerLimits(std::chrono::milliseconds idle, size_t maxBytes) {
    answerIdleMs_.store(idle.count());
    maxAnswer_.store(maxBytes);
}

bool ProtocolClient::isConnected() const {
    return socket_.load() >= 0;
}

bool ProtocolClient::isServerOnline() const {
    return answered_.load();
}

void ProtocolClient::closeSocket() {
    // exchange(-1) hides the descriptor from isConnected before it is closed; a second call sees
    // -1 and closes nothing.
    int s = socket_.exchange(-1);
    if (s >= 0) {
        shutdown(s, SHUT_RDWR);
        close(s);
    }
}

void ProtocolClient::disconnect() {
    // Taking the lock waits for a running exchange to finish before closing; answered_ is cleared
    // so isServerOnline reports false.
    AutoCriticalSection guard(lock_);
    __trace__.debug(L"Clean up socket");
    closeSocket();
    answered_.store(false);
}

uint32_t ProtocolClient::connect2Server() {
    // communicate calls this while already holding lock_, so the lock is entered twice by one
    // thread here.
    AutoCriticalSection guard(lock_);
    if (socket_.load() >= 0)
        return 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // Failing to create the socket returns 20 and a failed connect returns 1; communicate turns
    // either into 20.
    if (s < 0) {
        setSocketError(errno);
        __trace__.debug(L"Could not create connection to server");
        __trace__.debug(L"Clean up socket");
        answered_.store(false);
        return kNoConnection;
    }
    __trace__.debug(L"Socket created");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(S2I(port_)));
    // inet_addr accepts only dotted-quad text; a host name gives INADDR_NONE, and the connect
    // below then fails.
    server.sin_addr.s_addr = inet_addr(address_.c_str());
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        DWORD code = setSocketError(errno);
        __trace__.debug(L"Connect to server failed: error code: %d: %ls", code, tgetErrorString(code));
        __trace__.debug(L"Clean up socket");
        // The socket is closed rather than stored, so socket_ stays -1 and the next command tries
        // a fresh connection.
        shutdown(s, SHUT_RDWR);
        close(s);
        answered_.store(false);
        return 1;
    }
    // Published only after connect succeeds, so isConnected never reports a socket that is not
    // connected.
    socket_.store(s);
    return 0;
}

uint32_t ProtocolClient::communicate(const std::string& command, std::string& answer) {
    __trace__.debug(L"Sending command: %ls", S2WS(command));
    // Cleared before locking, so any failure leaves the answer empty; answered_ is reset so
    // isServerOnline stays false until this exchange succeeds.
    answer.clear();
    AutoCriticalSection guard(lock_);
    answered_.store(false);
    if (socket_.load() < 0 && connect2Server() != 0)
        return kNoConnection;
    const int s = socket_.load();

    uint32_t result = 0;
    // "PING" goes out as "PING\n"; with ProtocolClientEnc the line feed follows the Base64 text,
    // outside the scrambled part.
    std::string data = Encrypt(command) + "\n";
    if (!kitbase::sendAll(s, data)) {
        DWORD code = setSocketError(errno);
        __trace__.debug(L"Sending command to server failed. Native code: %d:%ls", code,
                        tgetErrorString(code));
        result = kSendFailed;
    }

    if (result == 0) {
        // The answer ends when the server closes the connection.
        std::string received;
        std::vector<char> buffer(kReceiveChunk);
        const size_t cap = maxAnswer_.load();
        const int idle = static_cast<int>(answerIdleMs_.load());
        bool failed = false;
        // Each round waits at most idle ms, so a server that keeps sending within every idle
        // window is bounded only by the cap.
        while (true) {
            pollfd p{s, POLLIN, 0};
            int ready = poll(&p, 1, idle);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                // A silent server: what came is the answer; nothing at all is a failure.
                if (received.empty()) {
                    setSocketError(ETIMEDOUT);
                    failed = true;
                } else {
                    __trace__.warning(L"The server did not close the connection after its answer");
                }
                break;
            }
            // A poll error other than EINTR gives n = -1 with poll's errno still set, so it is
            // reported like a recv error.
            ssize_t n = ready > 0 ? recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT) : -1;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n < 0) {
                setSocketError(errno);
                failed = true;
                break;
            }
            // Zero bytes means the server closed its side: the normal end of an answer.
            if (n == 0)
                break;
            // Checked before appending, so received never exceeds cap: with cap 100 and 90 bytes
            // held, a 20-byte piece fails the exchange rather than being cut.
            if (received.size() + static_cast<size_t>(n) > cap) {
                __trace__.error(L"The answer of the server exceeds %d bytes", static_cast<uint32_t>(cap));
                SetLastError(WSAEMSGSIZE);
                failed = true;
                break;
            }
            received.append(buffer.data(), static_cast<size_t>(n));
        }
        if (failed) {
            // Reads back the code stored by setSocketError or SetLastError above.
            DWORD code = GetLastError();
            __trace__.debug(L"Receving answer to command from server failed. Native code: %d:%ls", code,
                            tgetErrorString(code));
            result = kReceiveFailed;
        } else {
            // Only the text before the first NUL byte is decrypted and trimmed; without a NUL,
            // find gives npos and substr keeps everything.
            answer = Decrypt(received.substr(0, received.find('\0')));
            ttrim_all(answer);
            __trace__.debug(L"Received answer:'%ls'", S2WS(answer));
            answered_.store(true);
        }
    }

    __trace__.debug(L"Clean up socket");
    // Closed after every exchange; the server's close marks the end of an answer, so a connection
    // carries exactly one command.
    closeSocket();
    return result;
}

uint32_t ProtocolClient::genericCommand(const std::string& command, std::wstring& answer) {
    std::string narrow;
    uint32_t result = communicate(command, narrow);
    answer = S2WS(narrow);
    return result;
}

uint32_t ProtocolClient::genericCommand(const std::wstring& command, std::wstring& answer) {
    return genericCommand(WS2S(command), answer);
}

uint32_t ProtocolClient::genericLongCommand(const std::string& command, std::wstring& answer) {
    std::string narrow;
    uint32_t result = communicate(command, narrow);
    answer = S2WS(Base64::decode(narrow));
    return result;
}

uint32_t ProtocolClient::genericLongCommand(const std::wstring& command, std::wstring& answer) {
    return genericLongCommand(WS2S(command), answer);
}

// The result of communicate is not checked: a failed exchange leaves the answer empty, which is
// not PONG, so 16 follows either way.
uint32_t ProtocolClient::ping() {
    std::string answer;
    communicate(CMD_PING, answer);
    if (answer == CMD_PONG) {
        __trace__.debug(L"Received a PONG - exactly what we have expected!");
        return 0;
    }
    __trace__.error(L"Received something which doesn't look like a PONG!");
    return kReceiveFailed;
}

uint32_t ProtocolClient::getStats(std::wstring& answer) {
    std::string narrow;
    uint32_t result = communicate(CMD_GETSTATS, narrow);
    answer = S2WS(narrow);
    // A failed exchange leaves an empty answer and so gives 16; an answer of 101 bytes or more can
    // only come from a successful exchange.
    if (narrow.size() < 101) {
        __trace__.error(L"Received something which doesn't look like statistcs!");
        return kReceiveFailed;
    }
    __trace__.debug(L"Received stats!");
    return result;
}

uint32_t ProtocolClient::getOA() {
    std::string answer;
    uint32_t result = communicate(CMD_GET_OA, answer);
    if (result != 0) {
        __trace__.error(L"Received an error while requesting the status:code:%d", result);
        return kReceiveFailed;
    }
    if (answer == RESP_ON) {
        __trace__.debug(L"OA is active");
        return 1;
    }
    if (answer == RESP_OFF)
        __trace__.debug(L"OA is inactive");
    return 0;
}

// 1 means the server answered exactly OK; a failed exchange and any other answer both give 0.
uint32_t ProtocolClient::setOA(bool on) {
    __trace__.debug(L"Sending command to set OA to value:%d", on ? 1 : 0);
    const char* command = on ? CMD_ENABLE_OA : CMD_DISABLE_OA;
    __trace__.debug(L"Setting OA to %ls", S2WS(command));
    std::string answer;
    uint32_t result = communicate(command, answer);
    return (result == 0 && answer == OK) ? 1 : 0;
}

uint32_t ProtocolClient::startUpdate(std::wstring& answer) {
    answer.clear();
    std::string narrow;
    uint32_t result = communicate(CMD_STARTUPD, narrow);
    if (result != 0) {
        __trace__.error(L"Received an error while starting the update: code %d ", result);
        return kReceiveFailed;
    }
    answer = S2WS(narrow);
    __trace__.info(L"Update started. Answer:%ls", answer);
    return 0;
}

uint32_t ProtocolClient::scanCommand(int type, std::wstring& answer, const std::wstring& path) {
    std::string command;
    // Types 1, 2 and 4 and all values outside the listed cases return 18 without connecting.
    switch (type) {
        case -1:
            command = CMD_STOP_SCAN;
            break;
        case 0:
            command = CMD_SCAN_QUICK;
            break;
        case 3:
            command = CMD_SCAN_CURRENT_USER;
            break;
        case 5:
            command = CMD_SCAN_FULL;
            break;
        case 6:
            // The path travels as Base64 of its narrow text, so spaces or line feeds in it cannot
            // split the request.
            command = std::string(CMD_SCAN_FOLDER) + " " + Base64::encode(WS2S(path));
            break;
        default:
            return kSendFailed;
    }
    // communicate appends another line feed, so the request ends with two; with ProtocolClientEnc
    // this first one is scrambled along with the command.
    command += "\n";
    std::string narrow;
    uint32_t result = communicate(command, narrow);
    answer = S2WS(narrow);
    __trace__.debug(L"Received answer:%ls", answer);
    // communicate has already closed the socket, so this runs only if another thread connected in
    // between; it then also clears answered_.
    if (isConnected())
        disconnect();
    return result;
}

uint32_t ProtocolClient::stopScan(std::wstring& answer) {
    return scanCommand(-1, answer, std::wstring());
}

// The scrambler is keyed from the wide key; key_ keeps the narrow copy.
ProtocolClientEnc::ProtocolClientEnc(const std::wstring& key, const std::wstring& clientName,
                                     const std::wstring& address, int port)
    : ProtocolClient(clientName, address, port),
      key_(WS2S(key)),
      scrambler_(std::make_unique<ProtocolEncryptionBase>(key)) {}

ProtocolClientEnc::~ProtocolClientEnc() = default;

std::string ProtocolClientEnc::Decrypt(const std::string& text) {
    std::string out;
    // Any scrambler failure (empty or undecodable text, empty key) yields an empty answer while
    // communicate still returns 0.
    if (scrambler_->DecryptTextB64(text, out) != 0)
        return std::string();
    return out;
}

// An empty request scrambles to nothing, so only the line feed is sent.
std::string ProtocolClientEnc::Encrypt(const std::string& text) {
    std::string out;
    if (scrambler_->EncryptTextB64(text, out) != 0)
        return std::string();
    return out;
}
