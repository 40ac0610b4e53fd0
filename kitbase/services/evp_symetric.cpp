/*
 * Encrypts and decrypts text with one EVP cipher context made at construction, while key and IV
 * are derived once from the pass phrase. Each encrypt or decrypt call re-initialises that context
 * with the stored key and IV, so calls do not depend on one another. The private encrypt and
 * decrypt throw std::runtime_error on any failure; the public Text methods catch it, trace it and
 * return 1, and the Base64 methods build on those. Key, IV, pass phrase and working buffers are
 * wiped with OPENSSL_cleanse when they are released.
 */
#include "kitbase/services/evp_symetric.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kitbase/core/base64.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"

namespace {

// A working buffer that is wiped before its memory goes back.
class SecureBuffer {
public:
    explicit SecureBuffer(size_t size) : bytes_(size) {}
    // Wiping before the vector frees its storage keeps the plain or cipher bytes written by
    // encrypt and decrypt from staying in freed heap memory.
    ~SecureBuffer() {
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const char* chars() const { return reinterpret_cast<const char*>(bytes_.data()); }

private:
    std::vector<unsigned char> bytes_;
};

// Copies at most `size` bytes of `text` into `out` and zero-fills the rest.
void fillFrom(const std::string& text, uint8_t* out, size_t size) {
    // Zeroing first leaves the tail empty for a short text: a 5-byte phrase gives 5 phrase bytes
    // followed by 27 zero bytes in the 32-byte key.
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), std::min(text.size(), size));
}

// EVP update calls take an int length; the limit leaves room for up to EVP_MAX_BLOCK_LENGTH bytes
// of padding, so written + last in encrypt and decrypt still fits an int.
int toInt(size_t size) {
    if (size > static_cast<size_t>(INT32_MAX - EVP_MAX_BLOCK_LENGTH))
        throw std::runtime_error("text too long");
    return static_cast<int>(size);
}

}  // namespace

EVPSymetric::EVPSymetric(const std::string& passphrase)
    : cipher_(EVP_aes_256_cbc()), passphrase_(passphrase) {
    // Key and IV are derived only when a context exists; without one they stay zero and every
    // encrypt or decrypt throws, which the Text methods turn into 1.
    createContext();
    if (ctx_ != nullptr)
        deriveParameters();
}

EVPSymetric::EVPSymetric(const std::wstring& passphrase) : EVPSymetric(WS2S(passphrase)) {}

EVPSymetric::EVPSymetric(const EVPSymetric& other) : cipher_(other.cipher_), passphrase_(other.passphrase_) {
    // Key and IV are copied as they are, not re-derived, so a key set through SetKeyOnly carries
    // over to the copy.
    std::memcpy(key_, other.key_, sizeof(key_));
    std::memcpy(iv_, other.iv_, sizeof(iv_));
    if (other.ctx_ != nullptr)
        createContext();
}

EVPSymetric& EVPSymetric::operator=(const EVPSymetric& other) {
    if (this == &other)
        return *this;
    cipher_ = other.cipher_;
    std::memcpy(key_, other.key_, sizeof(key_));
    std::memcpy(iv_, other.iv_, sizeof(iv_));
    passphrase_ = other.passphrase_;
    // The context stays this object's own; a source without one makes a copy
    // without one, as a copy constructor would.
    if (other.ctx_ == nullptr && ctx_ != nullptr) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
    } else if (other.ctx_ != nullptr && ctx_ == nullptr) {
        createContext();
    }
    return *this;
}

EVPSymetric::~EVPSymetric() {
    if (ctx_ != nullptr)
        EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(iv_, sizeof(iv_));
    if (!passphrase_.empty())
        OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
}

void EVPSymetric::createContext() {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr)
        return;
    // Padding 1 selects PKCS#7 block padding, so the output is a whole number of 16-byte blocks:
    // 20 bytes of text encrypt to 32, and 16 bytes also to 32.
    EVP_add_cipher(cipher_);
    EVP_CIPHER_CTX_set_padding(ctx_, 1);
}

void EVPSymetric::deriveParameters() {
    if (passphrase_.empty()) {
        std::memset(key_, 0, sizeof(key_));
        std::memset(iv_, 0, sizeof(iv_));
        return;
    }
    fillFrom(passphrase_, key_, sizeof(key_));
    // The IV is the first 16 of the 32 key bytes and is set only here, which is why SetKeyOnly
    // leaves it unchanged.
    std::memcpy(iv_, key_, sizeof(iv_));
}

void EVPSymetric::SetKeyOnly(const std::string& key) {
    passphrase_ = key;
    fillFrom(passphrase_, key_, sizeof(key_));
}

void EVPSymetric::encrypt(const std::string& plain, std::string& cipher) {
    if (ctx_ == nullptr)
        throw std::runtime_error("EVP CTX not initialized");
    // Initialising with key and IV before each text restarts the CBC chain, so every text starts
    // from the same state and the context carries nothing between calls.
    if (EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_, iv_) != 1)
        throw std::runtime_error("EVP_EncryptInit_ex failed");
    const int inLength = toInt(plain.size());
    // Room for the input plus one block, the most that padding can add: 20 bytes in gives a
    // 52-byte buffer, of which 32 are used.
    SecureBuffer out(plain.size() + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, out.data(), &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          inLength) != 1)
        throw std::runtime_error("EVP_EncryptUpdate failed");
    int last = 0;
    if (EVP_EncryptFinal_ex(ctx_, out.data() + written, &last) != 1)
        throw std::runtime_error("EVP_EncryptFinal_ex failed");
    // The length is passed explicitly because cipher text may contain zero bytes; cipher is
    // assigned only after Final succeeds, so a failure leaves it as it was.
    cipher.assign(out.chars(), static_cast<size_t>(written + last));
}

void EVPSymetric::decrypt(const std::string& cipher, std::string& plain) {
    if (ctx_ == nullptr)
        throw std::runtime_error("EVP CTX not initialized");
    if (EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key_, iv_) != 1)
        throw std::runtime_error("EVP_DecryptInit_ex failed");
    const int inLength = toInt(cipher.size());
    SecureBuffer out(cipher.size() + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, out.data(), &written, reinterpret_cast<const unsigned char*>(cipher.data()),
                          inLength) != 1)
        throw std::runtime_error("EVP_DecryptUpdate failed");
    int last = 0;
    // Final checks and strips the padding, so a wrong key or damaged cipher text normally fails
    // here and becomes an exception.
    if (EVP_DecryptFinal_ex(ctx_, out.data() + written, &last) != 1)
        throw std::runtime_error("EVP_DecryptFinal_ex failed");
    const size_t total = static_cast<size_t>(written + last);
    // strnlen stops at the first zero byte within the decrypted length, so "ab\0cd" comes back as
    // "ab".
    plain.assign(out.chars(), strnlen(out.chars(), total));
}

int EVPSymetric::EncryptText(const std::string& plain, std::string& cipher) {
    try {
        encrypt(plain, cipher);
        return 0;
    } catch (const std::exception& e) {
        __trace__.debug(L"Cannot encrypt string: Error:%ls", S2WS(e.what()));
        return 1;
    }
}

int EVPSymetric::DecryptText(const std::string& cipher, std::string& plain) {
    try {
        decrypt(cipher, plain);
        return 0;
    } catch (const std::exception& e) {
        __trace__.debug(L"Cannot decrypt string: Error:%ls", S2WS(e.what()));
        return 1;
    }
}

int EVPSymetric::EncryptTextB64(const std::string& plain, std::string& base64) {
    std::string cipher;
    if (EncryptText(plain, cipher) != 0)
        return 1;
    // Encoding happens only after success; on failure base64 keeps its earlier value.
    base64 = Base64::encode(cipher);
    return 0;
}

int EVPSymetric::DecryptTextB64(const std::string& base64, std::string& plain) {
    return DecryptText(Base64::decode(base64), plain);
}
