#pragma once
// DownloadFile: one libcurl easy handle for downloads of one URL into a file or into
// memory, with optional basic authentication, a method of the caller's choice and an
// optional request body. Every outcome is libcurl's CURLcode, unchanged; 2
// (CURLE_FAILED_INIT) stands for a missing handle. TLS is tried, certificates and host
// names are not verified.
//
// Order of use: construct, setOpt, setProxy when a proxy is configured (setOpt resets
// the handle's proxy option), download as often as needed, destroy. Options set
// through the setters stay on the handle until the next setOpt or reset.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "kitbase/export.h"

class KITBASE_API DownloadFile {
public:
    DownloadFile();
    // Constructs, then downloads url into the file target at once.
    DownloadFile(const std::wstring& url, const std::wstring& target);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    bool isInitialized() const { return handle_ != nullptr; }
    void* mycurl() const { return handle_; }

    // 0 when there is a handle or one could be created, else 2.
    CURLcode init();
    // Releases the handle early: 0, or 2 when there is none.
    CURLcode uninit();

    // As CURLWrapper::setProxy.
    void setProxy(const std::wstring& proxy);
    void my_curl_easy_reset();

    // The download set-up: basic authentication with user:password when user is not
    // empty, the method, redirects followed (at most 10), the body stored as sent, TLS
    // tried but not verified, a 30 s connection time-out, the body (URL-escaped) when
    // not empty, the url, response headers dropped, failure on HTTP status 400 and above.
    void setOpt(const std::wstring& url, const std::wstring& method, const std::wstring& body,
                const std::wstring& user, const std::wstring& password);

    // Text option from wide text (UTF-8 on the handle); the body rule of
    // CURLWrapper::my_curl_easy_setopt applies.
    CURLcode my_curl_easy_setopt(CURLoption option, const std::wstring& value);
    // Numeric option (handed to libcurl as a long).
    CURLcode my_curl_easy_setopt(CURLoption option, int value);
    CURLcode my_curl_easy_perform();

    // Downloads into the file target (created or truncated). 0: the whole response body
    // is in the file; any other result: the file is gone.
    CURLcode download(const std::wstring& url, const std::wstring& target);
    // The same; httpCode receives the response code (0 when there was none).
    CURLcode download(const std::wstring& url, const std::wstring& target, long& httpCode);
    // Downloads into memory: on success with data, content = the received text up to
    // its first zero byte; otherwise content is left as it was.
    CURLcode downloadContent(const std::wstring& url, std::wstring& content);
    CURLcode downloadContent(const std::wstring& url, std::wstring& content, long& httpCode);

    // Cookie log-in with the handle as setOpt left it: the cookies received are written
    // to cookieFile. 0, 95 when the transfer failed, 2 without a handle.
    int auth(const std::wstring& server, const std::wstring& cookieFile);

    // Not offered: 2.
    CURLcode getRequest(const std::wstring& url, const std::wstring& content);
    CURLcode putRequest(const std::wstring& url, const std::wstring& content);

    std::wstring getCURLError(CURLcode code) const;

private:
    long responseCode() const;

    std::wstring url_;
    std::wstring target_;
    FILE* file_ = nullptr;
    CURL* handle_ = nullptr;
    int headerSink_ = 0;
};
