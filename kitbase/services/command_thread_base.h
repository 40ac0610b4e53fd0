#pragma once
// One exchange of the command channel on an accepted connection: the request is
// received, cut at its first NUL, unscrambled (Decrypt) and trimmed; the program's
// subclass executes it (handleCommand) and sets the answer; the answer is scrambled
// (Encrypt), followed by "\n", sent whole, and the connection is closed.
//
// Where a request ends: a line feed or a NUL has arrived, the peer has closed its
// side, 1,500,000 bytes are in, or the peer has sent nothing new for 240 ms. A peer
// that sends nothing at all within 240 ms gets no answer (result 16).
//
// One object serves all exchanges of its listener, one after the other; its fields
// describe the current exchange.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kitbase/export.h"
#include "kitbase/services/protocol_vocabulary.h"

class KITBASE_API CommandThreadBase {
public:
    // The channel token (see protocol_vocabulary.h).
    static constexpr const wchar_t* MYTOKEN = mytoken;

    // Result codes of an exchange besides handleCommand's own.
    static constexpr uint32_t kInvalidSocket = 0xFFFFFFFFu;
    static constexpr uint32_t kReceiveFailed = 16;
    static constexpr uint32_t kSendFailed = 18;
    // Most bytes of one request; more are not read.
    static constexpr size_t kMaxRequest = 1500000;
    // A peer silent for this long has finished its request (or, having sent nothing,
    // is given up).
    static constexpr std::chrono::milliseconds kReceiveIdle{240};
    // A request that has not ended after this long is given up (result 16), so a peer
    // dripping bytes cannot hold the listener.
    static constexpr std::chrono::milliseconds kReceiveTotal{30000};

    CommandThreadBase();
    virtual ~CommandThreadBase();
    CommandThreadBase(const CommandThreadBase&) = delete;
    CommandThreadBase& operator=(const CommandThreadBase&) = delete;

    // Executes `request` and stores the answer in `answer`; its result becomes the
    // exchange's result.
    virtual unsigned int handleCommand() = 0;
    // The received bytes to the request text; unchanged here.
    virtual std::string Decrypt(const std::string& text);
    // The answer text to the bytes to send; unchanged here.
    virtual std::string Encrypt(const std::string& text);

    // Runs one exchange on the accepted socket (the object closes it in every case,
    // also when handleCommand throws; the exception is passed on). Result:
    // kInvalidSocket for a negative socket, 16 when no request arrived, 18 when the
    // answer could not be sent, else handleCommand's result.
    unsigned int main(int socket, const std::wstring& clientAddress);

    // The steps of an exchange without a socket, for the listener and for tests of
    // subclasses. prepareRequest presets the answer to ERR_CMD_NOTEXECUTED and turns
    // the received bytes into the request (cut at the first NUL, Decrypt, trimmed of
    // " \t\n\r"); always 0. answerBytes is Encrypt(answer) followed by "\n".
    unsigned int prepareRequest(const std::string& received);
    std::string answerBytes();

    // True when the bytes received so far end a request (a line feed or a NUL among
    // them, or kMaxRequest bytes in).
    static bool requestComplete(const std::string& received);

    const std::string& getRequest() const { return request; }
    const std::wstring& getRequestW() const { return requestW; }
    const std::string& getAnswer() const { return answer; }
    const std::wstring& getClientAddress() const { return clientAddress; }

    // The silence that ends a request (kReceiveIdle unless a test needs more slack).
    void setReceiveIdle(std::chrono::milliseconds idle) { receiveIdle_ = idle; }

protected:
    // The accepted connection of the current exchange; -1 when none.
    int sock = -1;
    // The request as UTF-16 text, for log lines.
    std::wstring requestW;
    // The request text (UTF-8) after Decrypt and trimming.
    std::string request;
    // Dotted IPv4 address of the peer.
    std::wstring clientAddress;
    // The answer text (UTF-8) that handleCommand sets.
    std::string answer;

private:
    std::atomic<std::chrono::milliseconds> receiveIdle_{kReceiveIdle};

    // Receives and prepares the request: 0 ready, 16 nothing received, kInvalidSocket
    // without a socket.
    unsigned int doPrerequisites();
    // Sends the whole answer: 18 on a failed send, else `result`.
    unsigned int sendAnswer(unsigned int result);
    // Shuts down and closes the socket when it is open.
    void disconnect();
};
