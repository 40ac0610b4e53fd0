/*
 * Downloads over one libcurl easy handle into a file or into memory. setOpt is optional
 * preparation (reset, basic auth, method, redirects, body, header sink); download and
 * downloadContent then set only the URL, writer and data pointer on top of whatever options the
 * handle already carries, run the transfer and detach the data pointer again. The handle is
 * created on demand by the constructor or the transfer, and the destructor closes any file still
 * open before cleaning the handle up.
 */
#include "kitbase/services/download_file.h"

#include <cstdio>

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/environment.h"
#include "kitbase/services/curl_callbacks.h"

DownloadFile::DownloadFile() {
    init();
}

// Creates the handle through the default constructor, then downloads at once; the returned code is
// dropped.
DownloadFile::DownloadFile(const std::wstring& url, const std::wstring& target) : DownloadFile() {
    download(url, target);
}

DownloadFile::~DownloadFile() {
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (handle_)
        curl_easy_cleanup(handle_);
    handle_ = nullptr;
}

CURLcode DownloadFile::init() {
    if (handle_)
        return CURLE_OK;
    handle_ = static_cast<CURL*>(kitbase::curlNewHandle());
    if (!handle_) {
        __trace__.error(L"Cannot initialize CURL. Downloads are not possible");
        return CURLE_FAILED_INIT;
    }
    return CURLE_OK;
}

CURLcode DownloadFile::uninit() {
    if (!handle_)
        return CURLE_FAILED_INIT;
    curl_easy_cleanup(handle_);
    handle_ = nullptr;
    return CURLE_OK;
}

void DownloadFile::setProxy(const std::wstring& proxy) {
    if (!handle_ || proxy.empty())
        return;
    kitbase::setEnvironmentIfChanged("http_proxy", WS2S(proxy));
    my_curl_easy_setopt(CURLOPT_PROXY, proxy);
}

void DownloadFile::my_curl_easy_reset() {
    if (handle_)
        curl_easy_reset(handle_);
}

void DownloadFile::setOpt(const std::wstring& url, const std::wstring& method, const std::wstring& body,
                          const std::wstring& user, const std::wstring& password) {
    if (!handle_)
        return;
    curl_easy_reset(handle_);
    my_curl_easy_setopt(CURLOPT_HTTPAUTH, static_cast<int>(CURLAUTH_BASIC));
    // Credentials go in as user:password only when a user is given; the basic scheme is chosen
    // regardless.
    if (!user.empty())
        my_curl_easy_setopt(CURLOPT_USERPWD, user + L":" + password);
    my_curl_easy_setopt(CURLOPT_CUSTOMREQUEST, method);
    my_curl_easy_setopt(CURLOPT_FOLLOWLOCATION, 1);
    // Transfer and content decoding are turned off so the bytes are stored as the server sent
    // them.
    my_curl_easy_setopt(CURLOPT_TRANSFER_ENCODING, 0);
    my_curl_easy_setopt(CURLOPT_HTTP_CONTENT_DECODING, 0);
    my_curl_easy_setopt(CURLOPT_HTTP_TRANSFER_DECODING, 0);
    my_curl_easy_setopt(CURLOPT_MAXREDIRS, 10);
    my_curl_easy_setopt(CURLOPT_USE_SSL, static_cast<int>(CURLUSESSL_TRY));
    my_curl_easy_setopt(CURLOPT_CONNECTTIMEOUT, 30);
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYHOST, 0);
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYPEER, 0);
    // The text setter declares the escaped body's length itself.
    if (!body.empty())
        my_curl_easy_setopt(CURLOPT_POSTFIELDS, body);
    my_curl_easy_setopt(CURLOPT_URL, url);
    // headerCallback returns 0, ending the transfer, for null data, so a non-null pointer, the
    // address of headerSink_, is attached.
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, static_cast<void*>(&headerSink_));
    curl_write_callback sink = headerCallback;
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, sink);
    my_curl_easy_setopt(CURLOPT_FAILONERROR, 1);
}

// Narrows the wide text and goes through curlSetText, so a body given here is escaped just as in
// CURLWrapper.
CURLcode DownloadFile::my_curl_easy_setopt(CURLoption option, const std::wstring& value) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = kitbase::curlSetText(handle_, option, WS2S(value));
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d and value '%ls' returned %d:%ls", url_,
                        static_cast<int>(option), value, static_cast<int>(r), getCURLError(r));
    return r;
}

CURLcode DownloadFile::my_curl_easy_setopt(CURLoption option, int value) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = curl_easy_setopt(handle_, option, static_cast<long>(value));
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d and value %d returned %d:%ls", url_,
                        static_cast<int>(option), value, static_cast<int>(r), getCURLError(r));
    return r;
}

CURLcode DownloadFile::my_curl_easy_perform() {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = curl_easy_perform(handle_);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_perform(%ls) returned %d:Error: %ls", url_, static_cast<int>(r),
                        getCURLError(r));
    return r;
}

long DownloadFile::responseCode() const {
    long code = 0;
    // 0 both without a handle and when libcurl cannot report the code.
    if (handle_ && curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    return code;
}

CURLcode DownloadFile::download(const std::wstring& url, const std::wstring& target) {
    long httpCode = 0;
    return download(url, target, httpCode);
}

CURLcode DownloadFile::download(const std::wstring& url, const std::wstring& target, long& httpCode) {
    httpCode = 0;
    target_ = target;
    url_ = url;
    CURLcode r = init();
    if (r != CURLE_OK)
        return r;
    __trace__.debug(L"Contacting %ls to download file %ls", url, target);
    const std::string narrowTarget = WS2S(target);
    // Only the URL and writer are replaced; options from an earlier setOpt, such as method,
    // credentials or CURLOPT_FAILONERROR, stay in force.
    r = curl_easy_setopt(handle_, CURLOPT_URL, WS2S(url).c_str());
    if (r == CURLE_OK) {
        curl_write_callback writer = writeFileCallback;
        r = curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writer);
    }
    if (r != CURLE_OK) {
        __trace__.debug(L"curl_easy_setopt(%ls) returned %d", url, static_cast<int>(r));
    } else if (!(file_ = fopen(narrowTarget.c_str(), "wb"))) {
        __trace__.debug(L"Cannot create file '%ls' for CURL to download into", target);
        r = CURLE_WRITE_ERROR;
    } else if ((r = curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(file_))) != CURLE_OK) {
        __trace__.debug(L"curl_easy_setopt(%ls) returned %d", url, static_cast<int>(r));
    } else {
        r = curl_easy_perform(handle_);
        // The response code is read even after a failed transfer; e.g. a 404 under
        // CURLOPT_FAILONERROR returns CURLE_HTTP_RETURNED_ERROR with httpCode 404.
        httpCode = responseCode();
        if (r != CURLE_OK)
            __trace__.debug(L"curl_easy_perform(%ls) returned %d", url, static_cast<int>(r));
    }
    // fclose flushes buffered data, so a write failure can first show up here.
    if (file_) {
        // A file that cannot be written out completely is a failed download too.
        if (fclose(file_) != 0 && r == CURLE_OK)
            r = CURLE_WRITE_ERROR;
        file_ = nullptr;
        // The stream must not outlive its data pointer on the handle.
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        // Any failure, including one from fclose, deletes the partly written file, so a failed
        // download leaves no partial file behind.
        if (r != CURLE_OK)
            remove(narrowTarget.c_str());
    }
    return r;
}

CURLcode DownloadFile::downloadContent(const std::wstring& url, std::wstring& content) {
    long httpCode = 0;
    return downloadContent(url, content, httpCode);
}

CURLcode DownloadFile::downloadContent(const std::wstring& url, std::wstring& content, long& httpCode) {
    httpCode = 0;
    url_ = url;
    CURLcode r = init();
    if (r != CURLE_OK)
        return r;
    __trace__.debug(L"Contacting %ls to download content", url);
    // chunk lives only for this call; the data pointer is attached after the URL and writer, so an
    // early return never leaves it set.
    WriteThis chunk;
    r = curl_easy_setopt(handle_, CURLOPT_URL, WS2S(url).c_str());
    if (r == CURLE_OK) {
        curl_write_callback writer = writeMemoryCallback;
        r = curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writer);
    }
    if (r == CURLE_OK)
        r = curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
    if (r != CURLE_OK) {
        __trace__.debug(L"curl_easy_setopt(%ls) returned %d", url, static_cast<int>(r));
        return r;
    }
    r = curl_easy_perform(handle_);
    httpCode = responseCode();
    // The collected memory goes with `chunk`: the handle must not point at it afterwards.
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    if (r != CURLE_OK) {
        __trace__.debug(L"curl_easy_perform(%ls) returned %d", url, static_cast<int>(r));
        return r;
    }
    if (chunk.memory && chunk.size > 0)
        content = S2WS(std::string(chunk.memory));
    else
        __trace__.debug(L"Invalid content downloaded.");
    // An empty body leaves content as it was and still returns CURLE_OK.
    return CURLE_OK;
}

int DownloadFile::auth(const std::wstring& server, const std::wstring& cookieFile) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    // The cookie-jar path is not a body, so the text setter passes it unchanged; libcurl writes
    // the cookies when the handle is cleaned up.
    CURLcode r = my_curl_easy_setopt(CURLOPT_COOKIEJAR, cookieFile);
    if (r != CURLE_OK)
        return r;
    r = my_curl_easy_perform();
    // Success is 0; a failed login is logged with libcurl's code and reported as 95 instead.
    if (r == CURLE_OK)
        return 0;
    __trace__.error(L"Cannot login to get the cookie from the server '%ls': %d : %ls", server,
                    static_cast<int>(r), getCURLError(r));
    return 95;
}

CURLcode DownloadFile::getRequest(const std::wstring&, const std::wstring&) {
    return CURLE_FAILED_INIT;
}

CURLcode DownloadFile::putRequest(const std::wstring&, const std::wstring&) {
    return CURLE_FAILED_INIT;
}

std::wstring DownloadFile::getCURLError(CURLcode code) const {
    return kitbase::curlErrorText(static_cast<int>(code));
}
