#pragma once
// The scrambler of the command channel's scrambled port. Each byte b of a text is
// sent as ((b XOR (k - 1)) + 5) mod 256, k being the key byte at the same position
// modulo the key's length (the key restarts at its first byte for every text); the
// result travels as Base64. One object scrambles one text at a time.
#include <cstdint>
#include <string>

#include "kitbase/export.h"

class KITBASE_API ProtocolEncryptionBase {
public:
    explicit ProtocolEncryptionBase(const std::string& key);
    // The key's UTF-8 bytes.
    explicit ProtocolEncryptionBase(const std::wstring& key);
    ProtocolEncryptionBase(const ProtocolEncryptionBase&) = default;
    ProtocolEncryptionBase& operator=(const ProtocolEncryptionBase&) = default;
    ProtocolEncryptionBase(ProtocolEncryptionBase&&) = default;
    ProtocolEncryptionBase& operator=(ProtocolEncryptionBase&&) = default;

    // Scrambles `in` and writes its Base64 text to `out`: 0 on success; 1 (out
    // untouched) for an empty text or an empty key.
    uint32_t EncryptTextB64(const std::string& in, std::string& out);
    // Decodes the Base64 text `in` and unscrambles it into `out`: 0 on success; 1 (out
    // untouched) when nothing decodes (empty input, a character outside the alphabet
    // other than white space and "=") or the key is empty.
    uint32_t DecryptTextB64(const std::string& in, std::string& out);

private:
    uint32_t EncryptText(const std::string& in, std::string& out);
    uint32_t DecryptText(const std::string& in, std::string& out);
    // mode 1 scrambles, 0 unscrambles; the key must not be empty.
    void XOR(const std::string& in, std::string& out, int mode);

    std::string key_;
    uint32_t index_ = 0;
    uint32_t keyLength_ = 0;
};
