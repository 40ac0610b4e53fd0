#pragma once
// The transfer callbacks of the HTTP clients (CURLWrapper, DownloadFile) and the
// process-wide set-up they share. Each callback has libcurl's callback signature.
#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "kitbase/core/strings.h"
#include "kitbase/export.h"

// Memory writer (data: a WriteThis): appends the chunk and keeps a zero byte behind the
// data. Returns size * count, or 0 when the memory cannot be grown (the old block and
// its length are kept), which ends the transfer with a write error.
KITBASE_API size_t writeMemoryCallback(char* contents, size_t size, size_t count, void* data);

// Memory reader (data: a ReadThis): copies at most size * count of the remaining bytes,
// prints the remaining count and (at most the remaining) bytes on standard output and
// returns the number of bytes copied; 0 when nothing is left.
KITBASE_API size_t readMemoryCallback(char* buffer, size_t size, size_t count, void* data);

// File writer (data: a FILE*): fwrite's result; (size_t)-1 for a null stream or buffer
// or a size of (size_t)-1.
KITBASE_API size_t writeFileCallback(char* contents, size_t size, size_t count, void* data);

// Header sink: accepts and drops every header line (size * count), 0 for null data.
KITBASE_API size_t headerCallback(char* buffer, size_t size, size_t count, void* data);

namespace kitbase {

// libcurl's global initialisation, done once for the process before the first handle.
KITBASE_API void curlGlobalInit();
// A new easy handle (after the global initialisation), or null.
KITBASE_API void* curlNewHandle();
// libcurl's message for a code, as wide text.
KITBASE_API std::wstring curlErrorText(int code);
// Sets a text option. The request body (CURLOPT_POSTFIELDS, CURLOPT_COPYPOSTFIELDS) is
// URL-escaped and set as CURLOPT_COPYPOSTFIELDS right after CURLOPT_POSTFIELDSIZE
// declares the escaped length; CURLE_OUT_OF_MEMORY when it cannot be escaped. Any
// other text is set unchanged.
KITBASE_API CURLcode curlSetText(CURL* handle, CURLoption option, const std::string& value);

}  // namespace kitbase
