/*
 * Prepares and sends the heartbeat POST. The constructor reads the machine id, the server URL
 * option and the client name, derives the URL and the basic-auth token and configures the curl
 * handle once. sendHeartbeat then only sets the body and performs the request. When no URL is
 * configured, the constructor stops early: the handle is left unconfigured, and every send is
 * refused with CURLE_URL_MALFORMAT.
 */
#include "scanwarden/heartbeat_rest.h"

#include <algorithm>
#include <exception>

#include "kitbase/core/base64.h"
#include "kitbase/core/sha256.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/services/protocol_vocabulary.h"
#include "scanwarden/options.h"

namespace {

constexpr unsigned int kOptionProxyServer = 64;
constexpr unsigned int kOptionHeartbeatServerURL = 67;

// Only the text is lowercased, so the prefix must already be lowercase.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string HeartbeatREST::heartbeatURL(const std::string& configured) {
    std::string url = configured + "/set_heartbeat";
    if (startsWithNoCase(url, "https://"))
        return url;
    if (startsWithNoCase(url, "http://"))
        return "https://" + url.substr(7);
    return "https://" + url;
}

std::string HeartbeatREST::heartbeatToken(const std::string& clientName) {
    // The client name is reversed before hashing: "abc" is hashed as "cba", and that hash, with
    // SALT_A appended, is hashed again.
    std::string reversed(clientName.rbegin(), clientName.rend());
    return SHA256Text(SHA256Text(reversed) + SALT_A);
}

std::string HeartbeatREST::heartbeatBody(const std::string& clientName, const std::string& machineId,
                                         const std::wstring& statusJSON) {
    // The JSON is converted from wide text before encoding, and the ":" separators sit inside the
    // Base64 text.
    return Base64::encode(clientName + ":" + machineId + ":" + WS2S(statusJSON));
}

HeartbeatREST::HeartbeatREST(const std::wstring& clientName) {
    // The machine id and client name are kept even without a URL, because heartbeatBody needs
    // them.
    machineId_ = WS2S(getMaschineID());
    const std::string configured = WS2S(_Options::instance().getOptionString(kOptionHeartbeatServerURL));
    clientName_ = WS2S(clientName);
    if (configured.empty()) {
        __trace__.warning(L"HearbeatStautsServer not configured");
        return;
    }
    url_ = heartbeatURL(configured);
    authUser_ = clientName_;
    authToken_ = heartbeatToken(clientName_);
    setRequestOptions();
}

void HeartbeatREST::setRequestOptions() {
    my_curl_easy_reset();
    setProxy(_Options::instance().getOptionString(kOptionProxyServer));
    my_curl_easy_setopt(CURLOPT_URL, url_);
    my_curl_easy_setopt(CURLOPT_HTTPAUTH, static_cast<int>(CURLAUTH_BASIC));
    // User and password go separately: a ":" in the client name cannot move the split.
    my_curl_easy_setopt(CURLOPT_USERNAME, authUser_);
    my_curl_easy_setopt(CURLOPT_PASSWORD, authToken_);
    // The 5-second total limit bounds every transfer; this is the bound the heartbeat destructor's
    // unlimited join relies on.
    my_curl_easy_setopt(CURLOPT_TIMEOUT, 5);
    my_curl_easy_setopt(CURLOPT_CONNECTTIMEOUT, 5);
    my_curl_easy_setopt(CURLOPT_ACCEPTTIMEOUT_MS, 2000);
    my_curl_easy_setopt(CURLOPT_POST, 1);
    my_curl_easy_setopt(CURLOPT_MAXREDIRS, 10);
    my_curl_easy_setopt(CURLOPT_TCP_KEEPALIVE, 0);
    my_curl_easy_setopt(CURLOPT_USE_SSL, static_cast<int>(CURLUSESSL_TRY));
    my_curl_easy_setopt(CURLOPT_FOLLOWLOCATION, 1);
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYHOST, 0);
    my_curl_easy_setopt(CURLOPT_SSL_VERIFYPEER, 0);
    // An HTTP status of 400 or above makes the perform call fail with a curl error instead of
    // returning CURLE_OK.
    my_curl_easy_setopt(CURLOPT_FAILONERROR, 1);
}

int HeartbeatREST::sendHeartbeat(const std::wstring& statusJSON) {
    if (url_.empty()) {
        // Nothing can be sent: a caller asking for one heartbeat must not read success.
        __trace__.error(L"Heartbeat not sent: no heartbeat server is configured");
        return static_cast<int>(CURLE_URL_MALFORMAT);
    }
    // 99 stays when an exception is thrown before the transfer runs.
    int result = 99;
    bool performed = false;
    try {
        const std::string body = heartbeatBody(clientName_, machineId_, statusJSON);
        __trace__.debug(L"Sending %d chars of data:'%ls'", static_cast<int>(body.size()), S2WS(body));
        // The text setter escapes the body and declares the escaped length itself.
        my_curl_easy_setopt(CURLOPT_COPYPOSTFIELDS, body);
        long httpCode = 0;
        const CURLcode code = my_curl_easy_perform(httpCode);
        result = static_cast<int>(code);
        performed = true;
        // Any other value is the curl code, which the caller receives unchanged.
        if (code == CURLE_OK) {
            __trace__.debug(L"Successfully contacted the server and made the query:Code:%d'", result);
            my_curl_easy_getinfo(httpCode);
            __trace__.debug(L"HTTP error code:%d:%ls", static_cast<int>(httpCode), getCURLError(CURLE_OK));
        } else {
            __trace__.debug(L"Failed to make the query:Code:%d:Error:'%ls'", result, getCURLError(code));
        }
    } catch (const std::exception&) {
        __trace__.debug(L"Unexpected error communicating with the Hearbeat server");
        // An exception after the transfer keeps the curl code already stored.
        if (!performed)
            result = 99;
    }
    return result;
}
