#pragma once
// Symmetric text cipher: AES-256 in CBC mode with PKCS#7 padding over OpenSSL's EVP
// interface. The key is the first 32 bytes of a pass phrase (zero-filled when the
// phrase is shorter) and the IV the first 16 bytes of that key. Every text is
// encrypted on its own with the same key and IV; the Base64 forms wrap the raw cipher
// text for transport as text.
#include <cstdint>
#include <string>

#include "kitbase/export.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

class KITBASE_API EVPSymetric {
public:
    explicit EVPSymetric(const std::string& passphrase);
    // The pass phrase as its UTF-8 bytes.
    explicit EVPSymetric(const std::wstring& passphrase);
    // A copy has the same key, IV and pass phrase but a cipher context of its own.
    EVPSymetric(const EVPSymetric& other);
    EVPSymetric& operator=(const EVPSymetric& other);
    ~EVPSymetric();

    // The text becomes the pass phrase and its first 32 bytes the key (zero-filled);
    // the IV stays as it was.
    void SetKeyOnly(const std::string& key);

    // 0 on success, 1 on failure; on failure the out argument keeps its value.
    // The cipher text is raw bytes and may hold zero bytes.
    int EncryptText(const std::string& plain, std::string& cipher);
    // The plain text handed back ends before its first zero byte.
    int DecryptText(const std::string& cipher, std::string& plain);
    // The same with the cipher text as Base64.
    int EncryptTextB64(const std::string& plain, std::string& base64);
    int DecryptTextB64(const std::string& base64, std::string& plain);

    static constexpr size_t KEY_SIZE = 32;
    static constexpr size_t IV_SIZE = 16;

private:
    void createContext();
    void deriveParameters();
    void encrypt(const std::string& plain, std::string& cipher);
    void decrypt(const std::string& cipher, std::string& plain);

    evp_cipher_ctx_st* ctx_ = nullptr;
    const evp_cipher_st* cipher_ = nullptr;
    uint8_t key_[KEY_SIZE] = {};
    uint8_t iv_[IV_SIZE] = {};
    std::string passphrase_;
};
