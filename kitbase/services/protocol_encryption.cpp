/*
 * Implements the channel scrambler. The Base64 entry points wrap EncryptText and DecryptText,
 * which reject empty text or an empty key and otherwise run XOR over a copy of the input. XOR
 * restarts the key position for every text.
 */
#include "kitbase/services/protocol_encryption.h"

#include "kitbase/core/base64.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"

ProtocolEncryptionBase::ProtocolEncryptionBase(const std::string& key)
    : key_(key), keyLength_(static_cast<uint32_t>(key.size())) {}

ProtocolEncryptionBase::ProtocolEncryptionBase(const std::wstring& key) : ProtocolEncryptionBase(WS2S(key)) {}

uint32_t ProtocolEncryptionBase::EncryptTextB64(const std::string& in, std::string& out) {
    std::string scrambled;
    if (EncryptText(in, scrambled) != 0)
        return 1;
    out = Base64::encode(scrambled);
    return 0;
}

uint32_t ProtocolEncryptionBase::DecryptTextB64(const std::string& in, std::string& out) {
    return DecryptText(Base64::decode(in), out);
}

uint32_t ProtocolEncryptionBase::EncryptText(const std::string& in, std::string& out) {
    if (in.empty()) {
        __trace__.debug(L"Invalid string to encrypt(size 0)");
        return 1;
    }
    if (keyLength_ == 0) {
        __trace__.debug(L"Invalid key to encrypt with(size 0)");
        return 1;
    }
    // Example: byte 0x41 with key byte 0x31 becomes (0x41 ^ 0x30) + 5 = 0x76.
    XOR(in, out, 1);
    return 0;
}

uint32_t ProtocolEncryptionBase::DecryptText(const std::string& in, std::string& out) {
    if (in.empty() || keyLength_ == 0)
        return 1;
    XOR(in, out, 0);
    return 0;
}

void ProtocolEncryptionBase::XOR(const std::string& in, std::string& out, int mode) {
    index_ = 0;
    out = in;
    for (char& c : out) {
        auto b = static_cast<unsigned char>(c);
        // Subtracting 5 before the XOR undoes the scrambling steps in reverse order; the unsigned
        // char casts make both wrap modulo 256.
        if (mode == 0)
            b = static_cast<unsigned char>(b - 5);
        b ^= static_cast<unsigned char>(static_cast<unsigned char>(key_[index_]) - 1);
        if (mode == 1)
            b = static_cast<unsigned char>(b + 5);
        c = static_cast<char>(b);
        // The key repeats: with a 3-byte key, the fourth text byte uses key byte 0 again.
        index_ = (index_ + 1) % keyLength_;
    }
}
