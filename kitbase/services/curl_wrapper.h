#pragma once
// CURLWrapper: one libcurl easy handle for JSON-style requests with a fixed header set
// (the heartbeat client derives from it). Every outcome is libcurl's CURLcode,
// unchanged; 2 (CURLE_FAILED_INIT) stands for a missing handle. Failures go to the
// trace log with libcurl's own message text. TLS is tried, certificates and host
// names are not verified.
//
// An object is used by one thread at a time; it owns its handle and its header list
// for its whole life and is never copied.
#include <curl/curl.h>

#include <string>

#include "kitbase/export.h"

class KITBASE_API CURLWrapper {
public:
    // Creates the handle; on failure logs "Cannot initialize CURL. Downloads are not
    // possible" and the object stays without a handle.
    CURLWrapper();
    virtual ~CURLWrapper();
    CURLWrapper(const CURLWrapper&) = delete;
    CURLWrapper& operator=(const CURLWrapper&) = delete;

    bool isInitialized() const { return handle_ != nullptr; }
    // The raw handle, for options the class has no setter for.
    void* mycurl() const { return handle_; }

    // Sets the process environment variable "http_proxy" (only when it changes) and the
    // handle's proxy option. Nothing when not initialised or the text is empty.
    void setProxy(const std::wstring& proxy);
    // Every option back to libcurl's default; the header list stays owned.
    void my_curl_easy_reset();

    // The JSON request set-up: url, the header set with "Authorization: " + auth, the
    // time-outs (5 s for the transfer, 10 s for the connection), POST, TLS tried but not
    // verified, the memory writer and reader, failure on HTTP status 400 and above.
    // Nothing at all when there is no handle.
    virtual void setOpt(const std::string& url, const std::string& auth);

    // Pointer option; 2 when there is no handle.
    CURLcode my_curl_easy_setopt(CURLoption option, void* value);
    // Text option. The request body (CURLOPT_POSTFIELDS or CURLOPT_COPYPOSTFIELDS) is
    // URL-escaped and handed over as CURLOPT_COPYPOSTFIELDS, with CURLOPT_POSTFIELDSIZE
    // set to the escaped length just before, so the body sent is exactly the escaped
    // text. Other texts are set unchanged.
    CURLcode my_curl_easy_setopt(CURLoption option, const std::string& value);
    // Numeric option (handed to libcurl as a long).
    CURLcode my_curl_easy_setopt(CURLoption option, int value);

    // Runs the transfer; 2 when there is no handle.
    CURLcode my_curl_easy_perform();
    // The same; the response code is asked through my_curl_easy_getinfo afterwards.
    // httpCode receives the response code of the transfer (0 when there was none).
    CURLcode my_curl_easy_perform(long& httpCode);
    // The HTTP response code of the last transfer; 2 when there is no handle.
    CURLcode my_curl_easy_getinfo(long& httpCode);
    // Creates the handle first when there is none, then runs the transfer.
    CURLcode perform();

    // libcurl's message for the code, as wide text.
    std::wstring getCURLError(CURLcode code) const;

protected:
    // The request's URL as last set by setOpt; subclasses may set it before a transfer.
    std::string url_;
    // The authorisation value last given to setOpt.
    std::string auth_;

private:
    CURLcode init();
    CURLcode uninit();

    curl_slist* headers_ = nullptr;
    CURL* handle_ = nullptr;
};
