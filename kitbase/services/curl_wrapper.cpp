/*
 * Drives one libcurl easy handle: the constructor or perform creates it through curlNewHandle,
 * setOpt resets it and installs the JSON header list and transfer options, and the setopt, perform
 * and getinfo wrappers log failures with the URL last stored in url_. The header list is owned
 * here and must stay alive while the handle points at it, so it is freed only after the handle has
 * been reset or cleaned up. The setopt, perform and getinfo wrappers report CURLE_FAILED_INIT when
 * there is no handle.
 */
#include "kitbase/services/curl_wrapper.h"

#include "kitbase/core/strings.h"
#include "kitbase/core/trace.h"
#include "kitbase/platform/environment.h"
#include "kitbase/services/curl_callbacks.h"

CURLWrapper::CURLWrapper() {
    init();
}

CURLWrapper::~CURLWrapper() {
    // The handle is cleaned up before the list is freed, because the handle may still reference
    // the list as CURLOPT_HTTPHEADER.
    if (handle_)
        curl_easy_cleanup(handle_);
    handle_ = nullptr;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
}

CURLcode CURLWrapper::init() {
    if (handle_)
        return CURLE_OK;
    handle_ = static_cast<CURL*>(kitbase::curlNewHandle());
    if (!handle_) {
        __trace__.error(L"Cannot initialize CURL. Downloads are not possible");
        return CURLE_FAILED_INIT;
    }
    return CURLE_OK;
}

CURLcode CURLWrapper::uninit() {
    if (!handle_)
        return CURLE_FAILED_INIT;
    curl_easy_cleanup(handle_);
    handle_ = nullptr;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    return CURLE_OK;
}

void CURLWrapper::setProxy(const std::wstring& proxy) {
    if (!handle_ || proxy.empty())
        return;
    kitbase::setEnvironmentIfChanged("http_proxy", WS2S(proxy));
    my_curl_easy_setopt(CURLOPT_PROXY, WS2S(proxy));
}

void CURLWrapper::my_curl_easy_reset() {
    if (handle_)
        curl_easy_reset(handle_);
}

void CURLWrapper::setOpt(const std::string& url, const std::string& auth) {
    if (!handle_)
        return;
    url_ = url;
    auth_ = auth;
    // Resetting first drops every earlier option, including the handle's pointer to the previous
    // header list, so that list can be freed just below.
    curl_easy_reset(handle_);
    my_curl_easy_setopt(CURLOPT_URL, url);

    curl_slist_free_all(headers_);
    headers_ = nullptr;
    for (const std::string& line :
         {std::string("Accept: application/json"), std::string("Content-Type: application/json"),
          std::string("User-Agent: WebFilter"), "Authorization: " + auth}) {
        curl_slist* appended = curl_slist_append(headers_, line.c_str());
        // When an append fails the partial list is freed and setOpt returns at once, so the header
        // option, time-outs, POST and callbacks below are not set on the freshly reset handle.
        if (!appended) {
            curl_slist_free_all(headers_);
            headers_ = nullptr;
            return;
        }
        headers_ = appended;
    }
    my_curl_easy_setopt(CURLOPT_HTTPHEADER, static_cast<void*>(headers_));

    my_curl_easy_setopt(CURLOPT_TIMEOUT, 5);
    my_curl_easy_setopt(CURLOPT_CONNECTTIMEOUT, 10);
    my_curl_easy_setopt(CURLOPT_POST, 1);
    my_curl_easy_setopt(CURLOPT_MAXREDIRS, 100);
    my_curl_easy_setopt(CURLOPT_USE_SSL, static_cast<int>(CURLUSESSL_TRY));
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYHOST, 0);
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYPEER, 0);

    // Assigning to the typed callback variables makes the compiler check the signatures, which the
    // variadic curl_easy_setopt would not.
    curl_write_callback writer = writeMemoryCallback;
    curl_read_callback reader = readMemoryCallback;
    // The data pointers stay as the reset left them; with no WriteThis or ReadThis attached, both
    // memory callbacks return 0 and end the transfer.
    CURLcode r = curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, writer);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d failed with code %d and value: %ls", S2WS(url_),
                        static_cast<int>(CURLOPT_WRITEFUNCTION), static_cast<int>(r), getCURLError(r));
    r = curl_easy_setopt(handle_, CURLOPT_READFUNCTION, reader);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d failed with code %d and value: %ls", S2WS(url_),
                        static_cast<int>(CURLOPT_READFUNCTION), static_cast<int>(r), getCURLError(r));

    my_curl_easy_setopt(CURLOPT_FAILONERROR, 1);
}

CURLcode CURLWrapper::my_curl_easy_setopt(CURLoption option, void* value) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = curl_easy_setopt(handle_, option, value);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d failed with code %d and value: %ls", S2WS(url_),
                        static_cast<int>(option), static_cast<int>(r), getCURLError(r));
    return r;
}

CURLcode CURLWrapper::my_curl_easy_setopt(CURLoption option, const std::string& value) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = kitbase::curlSetText(handle_, option, value);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d and value '%ls' returned %d:%ls", S2WS(url_),
                        static_cast<int>(option), S2WS(value), static_cast<int>(r), getCURLError(r));
    return r;
}

CURLcode CURLWrapper::my_curl_easy_setopt(CURLoption option, int value) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    // Numeric options must reach the variadic curl_easy_setopt as long, so the int is widened
    // here.
    CURLcode r = curl_easy_setopt(handle_, option, static_cast<long>(value));
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_setopt(%ls) for option %d and value %d returned %d:%ls", S2WS(url_),
                        static_cast<int>(option), value, static_cast<int>(r), getCURLError(r));
    return r;
}

CURLcode CURLWrapper::my_curl_easy_perform() {
    if (!handle_)
        return CURLE_FAILED_INIT;
    CURLcode r = curl_easy_perform(handle_);
    if (r != CURLE_OK)
        __trace__.error(L"curl_easy_perform(%ls) returned %d:Error: %ls", S2WS(url_), static_cast<int>(r),
                        getCURLError(r));
    return r;
}

CURLcode CURLWrapper::my_curl_easy_perform(long& httpCode) {
    httpCode = 0;
    CURLcode r = my_curl_easy_perform();
    // The code is read even when the transfer failed, so an HTTP error under CURLOPT_FAILONERROR
    // still yields its status, e.g. 404; httpCode stays 0 without a handle.
    if (handle_)
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &httpCode);
    return r;
}

CURLcode CURLWrapper::my_curl_easy_getinfo(long& httpCode) {
    if (!handle_)
        return CURLE_FAILED_INIT;
    return curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &httpCode);
}

CURLcode CURLWrapper::perform() {
    // Unlike the my_ wrappers, perform recreates a missing handle, and it logs failures at debug
    // level only.
    CURLcode r = init();
    if (r != CURLE_OK)
        return r;
    __trace__.debug(L"Contacting %ls to put content", S2WS(url_));
    r = curl_easy_perform(handle_);
    if (r != CURLE_OK)
        __trace__.debug(L"curl_easy_perform(%ls) returned %d:%ls", S2WS(url_), static_cast<int>(r),
                        getCURLError(r));
    return r;
}

std::wstring CURLWrapper::getCURLError(CURLcode code) const {
    return kitbase::curlErrorText(static_cast<int>(code));
}
