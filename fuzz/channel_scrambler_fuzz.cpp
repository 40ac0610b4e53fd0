// The channel scrambler: any text round-trips under any non-empty key, an empty key
// or text is refused, and unscrambling arbitrary input never fails unsafely and,
// when it succeeds, scrambles back to the canonical form of that input.
#include <string>

#include "fuzz_support.h"
#include "kitbase/core/base64.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/protocol_encryption.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __trace__.setTraceLevel(TRACE_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t keyLength = data[0] % 64;
    if (keyLength > size - 1)
        keyLength = size - 1;
    std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    std::string text(reinterpret_cast<const char*>(data + 1 + keyLength), size - 1 - keyLength);

    ProtocolEncryptionBase s(key);
    std::string scrambled = "unchanged";
    uint32_t rc = s.EncryptTextB64(text, scrambled);
    if (key.empty() || text.empty()) {
        if (rc != 1 || scrambled != "unchanged")
            fuzzsupport::fail("an empty key or text was not refused");
    } else {
        if (rc != 0 || scrambled.size() != (text.size() + 2) / 3 * 4)
            fuzzsupport::fail("scrambling failed");
        std::string back;
        if (s.DecryptTextB64(scrambled, back) != 0 || back != text)
            fuzzsupport::fail("scrambled text does not round-trip");
        std::string again;
        s.EncryptTextB64(text, again);
        if (again != scrambled)
            fuzzsupport::fail("the key does not restart for every text");
    }

    // The whole input as a Base64 text from a peer.
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string plain = "unchanged";
    if (s.DecryptTextB64(input, plain) == 0) {
        std::string canonical;
        if (s.EncryptTextB64(plain, canonical) != 0 || canonical != Base64::encode(Base64::decode(input)))
            fuzzsupport::fail("unscrambled input does not scramble back to its canonical form");
    } else if (plain != "unchanged") {
        fuzzsupport::fail("a refused input changed the output");
    }

    // A wide key is its UTF-8.
    ProtocolEncryptionBase wide(S2WS(key));
    ProtocolEncryptionBase narrow(WS2S(S2WS(key)));
    std::string a, b;
    if (wide.EncryptTextB64("PING", a) != narrow.EncryptTextB64("PING", b) || a != b)
        fuzzsupport::fail("wide and narrow keys differ");
    return 0;
}
