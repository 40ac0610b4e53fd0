#pragma once
// The client side of the command channel: one TCP connection per command to a
// command server; the whole request ("\n"-terminated) is sent and the answer is read
// until the server closes the connection (bounded by an idle limit and a size cap).
// ProtocolClientEnc does the same on the scrambled port. Several threads may share
// one client: the channel lock serialises its exchanges.
//
// Result codes of the command operations: 0 the exchange completed; 16 receiving
// failed or the answer is not the expected one; 18 sending failed, or an unsupported
// scan type (nothing sent); 20 no connection could be made.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kitbase/core/locks.h"
#include "kitbase/core/wsa_com.h"
#include "kitbase/export.h"

class ProtocolEncryptionBase;

// The calling thread's last socket error (Windows numbering).
KITBASE_API int getNativeErrorCode();

class KITBASE_API ProtocolClient : public Init_WSA {
public:
    static constexpr uint32_t kReceiveFailed = 16;
    static constexpr uint32_t kSendFailed = 18;
    static constexpr uint32_t kNoConnection = 20;
    // Default bounds of reading an answer.
    static constexpr std::chrono::milliseconds kDefaultAnswerIdle{120000};
    static constexpr size_t kDefaultMaxAnswer = 256u * 1024 * 1024;

    // An empty address becomes "127.0.0.1", an empty client name
    // "Unspecified_Client".
    ProtocolClient(const std::wstring& clientName, const std::wstring& address, int port);
    // "127.0.0.1" on the default plain port of the option table.
    explicit ProtocolClient(const std::wstring& clientName);
    ~ProtocolClient() override;
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    virtual std::string Decrypt(const std::string& text);
    virtual std::string Encrypt(const std::string& text);

    uint32_t genericCommand(const std::string& command, std::wstring& answer);
    uint32_t genericCommand(const std::wstring& command, std::wstring& answer);
    // As genericCommand, for answers that travel Base64-encoded: the answer is decoded.
    uint32_t genericLongCommand(const std::string& command, std::wstring& answer);
    uint32_t genericLongCommand(const std::wstring& command, std::wstring& answer);

    // 0 when the answer is exactly "PONG", else 16.
    uint32_t ping();
    // 16 for an answer shorter than 101 bytes (still handed back).
    uint32_t getStats(std::wstring& answer);
    // 1 "ON", 0 "OFF" or any other answer, 16 a failed exchange.
    uint32_t getOA();
    // 1 when the answer is exactly "OK", else 0.
    uint32_t setOA(bool on);
    uint32_t startUpdate(std::wstring& answer);
    // type -1 STOP-SCAN, 0 SCAN-QUICK, 3 SCAN-USER, 5 SCAN-FULL, 6 SCAN-FOLDER with
    // the Base64 of the path's UTF-8; any other type: 18, nothing sent.
    uint32_t scanCommand(int type, std::wstring& answer, const std::wstring& path);
    uint32_t stopScan(std::wstring& answer);

    bool isConnected() const;
    // Whether the last exchange got an answer.
    bool isServerOnline() const;
    void disconnect();

    // Bounds of reading an answer: the longest silence of the server and the most
    // bytes taken. Tests shorten them.
    void setAnswerLimits(std::chrono::milliseconds idle, size_t maxBytes);

protected:
    // One exchange: 0, 16, 18 or 20.
    uint32_t communicate(const std::string& command, std::string& answer);
    // 0 connected (or already), 20 no socket, 1 the connection failed.
    uint32_t connect2Server();

private:
    void closeSocket();

    std::string address_;
    std::string port_;
    std::atomic<int> socket_{-1};
    std::atomic<bool> answered_{false};
    std::wstring clientName_;
    CriticalSection lock_;
    std::atomic<long long> answerIdleMs_{kDefaultAnswerIdle.count()};
    std::atomic<size_t> maxAnswer_{kDefaultMaxAnswer};
};

class KITBASE_API ProtocolClientEnc : public ProtocolClient {
public:
    ProtocolClientEnc(const std::wstring& key, const std::wstring& clientName, const std::wstring& address,
                      int port);
    ~ProtocolClientEnc() override;

    // The unscrambled answer; empty when it cannot be unscrambled.
    std::string Decrypt(const std::string& text) override;
    // The scrambled Base64 request; empty for an empty text.
    std::string Encrypt(const std::string& text) override;

private:
    std::string key_;
    std::unique_ptr<ProtocolEncryptionBase> scrambler_;
};
