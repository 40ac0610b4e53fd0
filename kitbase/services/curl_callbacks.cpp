/*
 * Libcurl callbacks that append received data to a growing memory block, feed a request body from
 * memory, write to a FILE* or drop headers, each finding its state through libcurl's data pointer.
 * Any return other than the byte count offered makes libcurl end the transfer. The kitbase helpers
 * run the one-time global set-up before a handle is created and hand a request body over as an
 * escaped copy that libcurl owns.
 */
#include "kitbase/services/curl_callbacks.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "kitbase/core/strings.h"

namespace {

// The longest piece of the remaining request body that the reader prints.
constexpr size_t kReaderPrintLimit = 256;

}  // namespace

size_t writeMemoryCallback(char* contents, size_t size, size_t count, void* data) {
    auto* mem = static_cast<WriteThis*>(data);
    if (!mem)
        return 0;
    // Rejects a size * count that would wrap before it is used as a length.
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
        return 0;
    const size_t chunk = size * count;
    // The extra byte is room for the zero terminator; e.g. a block holding 10 bytes plus a 5-byte
    // chunk grows to 16, the chunk goes in at offset 10 and the zero at 15.
    if (chunk > std::numeric_limits<size_t>::max() - mem->size - 1)
        return 0;
    // A failed realloc leaves the old block where it is, still owned by `mem`.
    char* grown = static_cast<char*>(realloc(mem->memory, mem->size + chunk + 1));
    if (!grown)
        return 0;
    mem->memory = grown;
    if (chunk)
        memcpy(mem->memory + mem->size, contents, chunk);
    mem->size += chunk;
    mem->memory[mem->size] = 0;
    return chunk;
}

size_t readMemoryCallback(char* buffer, size_t size, size_t count, void* data) {
    auto* pooh = static_cast<ReadThis*>(data);
    if (!pooh || pooh->sizeleft == 0 || !pooh->readptr)
        return 0;
    // An overflowing size * count saturates instead of wrapping, so the copy is then bounded by
    // sizeleft alone.
    const size_t room = (size != 0 && count > std::numeric_limits<size_t>::max() / size)
                            ? std::numeric_limits<size_t>::max()
                            : size * count;
    const size_t n = std::min(room, pooh->sizeleft);
    if (n == 0)
        return 0;
    memcpy(buffer, pooh->readptr, n);
    pooh->readptr += n;
    pooh->sizeleft -= n;
    // The remaining bytes are not zero-terminated: never print past them.
    const size_t shown = std::min(pooh->sizeleft, kReaderPrintLimit);
    printf("\n%d bytes='%.*s'", static_cast<int>(pooh->sizeleft), static_cast<int>(shown), pooh->readptr);
    return n;
}

size_t writeFileCallback(char* contents, size_t size, size_t count, void* data) {
    FILE* stream = static_cast<FILE*>(data);
    if (!stream || !contents || size == static_cast<size_t>(-1))
        return static_cast<size_t>(-1);
    // libcurl passes size 1 to write callbacks, so fwrite's item count is the byte count.
    return fwrite(contents, size, count, stream);
}

size_t headerCallback(char*, size_t size, size_t count, void* data) {
    return data ? size * count : 0;
}

namespace kitbase {

void curlGlobalInit() {
    static std::once_flag once;
    // curl_global_init is not thread-safe; call_once keeps concurrent first callers from running
    // it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void* curlNewHandle() {
    curlGlobalInit();
    return curl_easy_init();
}

std::wstring curlErrorText(int code) {
    const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
    return S2WS(text ? text : "");
}

CURLcode curlSetText(CURL* handle, CURLoption option, const std::string& value) {
    // libcurl copies string options but not CURLOPT_POSTFIELDS, so only the body needs the copying
    // path below.
    if (option != CURLOPT_POSTFIELDS && option != CURLOPT_COPYPOSTFIELDS)
        return curl_easy_setopt(handle, option, value.c_str());
    char* escaped = curl_easy_escape(handle, value.c_str(), static_cast<int>(value.size()));
    if (!escaped)
        return CURLE_OUT_OF_MEMORY;
    const std::string body(escaped);
    curl_free(escaped);
    // The size is set first so COPYPOSTFIELDS copies exactly that many bytes; e.g. "a b&c" escapes
    // to "a%20b%26c", 9 bytes.
    CURLcode r = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (r == CURLE_OK)
        r = curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return r;
}

}  // namespace kitbase
