#pragma once
// The heartbeat's HTTPS client: one prepared POST to "<server>/set_heartbeat" with
// basic authentication (user = the client name, password = a salted SHA-256 token of
// it) and, per heartbeat, a body that is the Base64 of
// "<client name>:<machine id>:<status JSON>", URL-escaped on the wire. TLS
// certificates are not verified.
#include <string>

#include "kitbase/services/curl_wrapper.h"

class HeartbeatREST : public CURLWrapper {
public:
    // Reads the machine id, the server address (option `HeartbeatServerURL`) and the
    // proxy (option `ProxyServer`) and sets the request options once. An empty server
    // address leaves the object unprepared: every heartbeat is skipped.
    explicit HeartbeatREST(const std::wstring& clientName);
    ~HeartbeatREST() override = default;

    // One heartbeat: 0 when the transfer succeeded, libcurl's result when it failed
    // (HTTP statuses of 400 and above included), CURLE_URL_MALFORMAT with an error
    // record when no server is configured (nothing is sent), 99 when an exception
    // interrupted it.
    int sendHeartbeat(const std::wstring& statusJSON);

    // The request URL; empty when no server is configured.
    const std::string& requestURL() const { return url_; }
    const std::string& user() const { return authUser_; }
    const std::string& token() const { return authToken_; }
    const std::string& machineId() const { return machineId_; }

    // The configured address with "/set_heartbeat" behind it and always an https
    // scheme: a leading "http://" (any case) becomes "https://", a leading "https://"
    // stays, anything else gets "https://" in front.
    static std::string heartbeatURL(const std::string& configured);
    // SHA-256 text of (SHA-256 text of the client name's bytes reversed) + SALT_A.
    static std::string heartbeatToken(const std::string& clientName);
    // The body before escaping: Base64 of client name, ":", machine id, ":", JSON.
    static std::string heartbeatBody(const std::string& clientName, const std::string& machineId,
                                     const std::wstring& statusJSON);

private:
    void setRequestOptions();

    std::string machineId_;
    std::string authUser_;
    std::string authToken_;
    std::string clientName_;
};
