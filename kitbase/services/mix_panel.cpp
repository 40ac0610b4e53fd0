/*
 * Holds analytics events and sends them in batches. Events pushed under lock_ collect until ten
 * wait or a flush is requested. commit then joins the whole queue into one JSON batch,
 * Base64-encodes it and empties the queue. pingURL opens a new TCP connection, writes a single GET
 * request and closes the socket without reading a reply. The identity comes from the registry or a
 * new UUID at construction and falls back to the public address the first time an event needs it.
 * Host and port are global and are read at each connection.
 */
#include "kitbase/services/mix_panel.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kitbase/core/base64.h"
#include "kitbase/core/network.h"
#include "kitbase/core/registry.h"
#include "kitbase/core/strings.h"
#include "kitbase/core/sysinfo.h"
#include "kitbase/core/trace.h"
#include "kitbase/core/uuid.h"
#include "kitbase/platform/socket_io.h"
#include "kitbase/platform/winerror.h"

namespace {

// Guards g_host and g_port, which setMixPanelService may change while a commit reads them.
std::mutex g_serviceLock;
std::string g_host = "api.mixpanel.com";
std::string g_port = "http";

void serviceAddress(std::string& host, std::string& port) {
    std::lock_guard<std::mutex> guard(g_serviceLock);
    host = g_host;
    port = g_port;
}

// Turns getaddrinfo failures into the Winsock codes reported through errorWin; any other code
// counts as host not found.
DWORD resolveError(int code) {
    switch (code) {
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_NODATA:
            return WSANO_DATA;
        case EAI_SYSTEM:
            return wsaErrorFromErrno(errno);
        default:
            return WSAHOST_NOT_FOUND;
    }
}

// The stored identity, or a new UUID stored for the next start; empty when neither
// exists (the public address stands in later).
std::wstring machineIdentity() {
    std::wstring id = getSRegValue(L"UUID");
    if (!id.empty())
        return id;
    if (generateUUIDString(id) != 0 || id.empty())
        return std::wstring();
    setSRegValue(L"UUID", id);
    return id;
}

}  // namespace

void setMixPanelService(const std::string& host, const std::string& port) {
    std::lock_guard<std::mutex> guard(g_serviceLock);
    g_host = host;
    g_port = port;
}

std::string getMixPanelHost() {
    std::lock_guard<std::mutex> guard(g_serviceLock);
    return g_host;
}

MixPanel::MixPanel(const std::wstring& token) : token_(token) {
    distinct_id_ = machineIdentity();
}

std::wstring MixPanel::identify() {
    std::lock_guard<std::mutex> guard(identityLock_);
    // ipAsked_ is set before the lookup, so a failed lookup is not retried and later calls return
    // the identity as it stands.
    if (!ipAsked_) {
        ipAsked_ = true;
        ip_ = ipify();
        if (distinct_id_.empty()) {
            distinct_id_ = ip_;
            setSRegValue(L"UUID", distinct_id_);
        }
    }
    return distinct_id_;
}

std::wstring MixPanel::publicIP() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return ip_;
}

std::wstring MixPanel::distinctId() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return distinct_id_;
}

MixPanel::~MixPanel() {
    // Taking lock_ first waits for a commit running on another thread before the socket is closed.
    AutoCriticalSection guard(lock_);
    closeConnection();
}

void MixPanel::addBasicEventProperties(MP_Event& event) {
    const std::wstring id = identify();
    event.add(L"token", token_);
    event.add(L"distinct_id", id);
    event.add(L"OS", L"Windows " + getOSVersion());
}

unsigned int MixPanel::trackSimpleEvent(const std::wstring& name, const std::wstring& key,
                                        const std::wstring& value, bool flush) {
    MP_Event event;
    return trackSimpleEvent(event, name, key, value, flush);
}

unsigned int MixPanel::trackSimpleEvent(MP_Event& event, const std::wstring& name, const std::wstring& key,
                                        const std::wstring& value, bool flush) {
    addBasicEventProperties(event);
    event.name = name;
    event.add(key, value);
    return pushEvent(event, flush);
}

// The size is read under the lock and the commit runs after release; commit locks again and sends
// whatever is queued at that point, including events pushed in between. With flush false the tenth
// event triggers a send, because 10 is not below BATCH_SIZE.
unsigned int MixPanel::pushEvent(MP_Event& event, bool flush) {
    size_t waiting = 0;
    {
        AutoCriticalSection guard(lock_);
        __trace__.debug(L"KPI:Track event: %s", event.name);
        queue_.push_back(event);
        waiting = queue_.size();
    }
    if (!flush && waiting < BATCH_SIZE)
        return 0;
    return commit(TRACK_PATH);
}

unsigned int MixPanel::addUser(MP_Event& event, const std::wstring&, const std::wstring&) {
    {
        AutoCriticalSection guard(lock_);
        // Pending tracked events are dropped, not sent, so the engage request carries only the
        // profile record.
        queue_.clear();
    }
    const std::wstring id = identify();
    event.add(L"$token", token_);
    event.add(L"$distinct_id", id);
    event.add(L"name", id);
    event.add(L"OS", L"Windows " + getOSVersion());
    event.name = L"UserRegistration";
    event.add(L"reason", L"register-user");
    {
        AutoCriticalSection guard(lock_);
        queue_.push_back(event);
    }
    return commit(ENGAGE_PATH);
}

unsigned int MixPanel::commit(const std::string& path) {
    AutoCriticalSection guard(lock_);
    if (queue_.empty()) {
        __trace__.debug(L"No MixPanel events to commit");
        return 0;
    }
    const bool track = path == TRACK_PATH;
    std::wstring batch;
    for (const MP_Event& event : queue_) {
        if (!batch.empty())
            batch += L",";
        batch += track ? event.ToStringProperties() : event.ToStringIdentify();
    }
    // One event goes out as a bare object and several as an array: one gives {...}, three give
    // [{...},{...},{...}].
    if (queue_.size() > 1)
        batch = L"[" + batch + L"]";
    const std::string data = Base64::encode(WS2S(batch));
    const unsigned int count = static_cast<unsigned int>(queue_.size());
    // The events of this commit are gone whatever the outcome: no retries.
    queue_.clear();
    // pingURL returns 0 only when the whole request was written, so commit reports 1 for sent and
    // 0 for any other outcome.
    if (pingURL(path, data, count) == 0)
        return 1;
    __trace__.warning(L"Couldn't send data to MixPanel: %s", getMixPanelHost() + "/" + path);
    return 0;
}

void MixPanel::clearOperations() {
    AutoCriticalSection guard(lock_);
    queue_.clear();
}

unsigned int MixPanel::initConnection() {
    closeConnection();
    // Only IPv4 is used here, matching the AF_INET hints below.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        errorWin(wsaErrorFromErrno(errno));
        __trace__.debug(L"Could not create socket");
        return 1;
    }
    std::string host, port;
    serviceAddress(host, port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ALL;
    addrinfo* result = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    if (resolved != 0 || result == nullptr) {
        if (result != nullptr)
            freeaddrinfo(result);
        errorWin(resolveError(resolved));
        __trace__.debug(L"Could not get socket infos for tracking ");
        closeConnection();
        return 1;
    }
    // Only the first address returned is tried; errno is saved before freeaddrinfo so that the
    // call cannot change it.
    const int connected = ::connect(socket_, result->ai_addr, result->ai_addrlen);
    const int connectErrno = errno;
    freeaddrinfo(result);
    if (connected != 0) {
        __trace__.debug(L"connect to server  failed");
        errorWin(wsaErrorFromErrno(connectErrno));
        closeConnection();
        return 1;
    }
    __trace__.debug(L"Socket to MixPanel: %d", socket_);
    return 0;
}

// Returns 1 when no socket is open, so a second call does nothing.
unsigned int MixPanel::closeConnection() {
    if (socket_ < 0)
        return 1;
    ::close(socket_);
    socket_ = -1;
    return 0;
}

unsigned int MixPanel::pingURL(const std::string& path, const std::string& data, unsigned int count) {
    // Stays at -1 (UINT_MAX) when nothing was sent for lack of a connection, data or events; 1
    // means a failed write, 0 success.
    unsigned int result = static_cast<unsigned int>(-1);
    const bool connected = initConnection() == 0;
    if (!connected || path.empty() || data.empty()) {
        // nothing to send, or nowhere to send it
    } else if (socket_ < 0) {
        __trace__.debug(L"Cannot send data because there is no connection to MixPanel");
    } else if (count != 0) {
        // path ends in "?data=", so the Base64 text becomes the query value; the Host header
        // carries only the host, without the port.
        const std::string request =
            "GET " + path + data + " HTTP/1.1\r\nHost: " + getMixPanelHost() + "\r\n\r\n";
        if (!kitbase::sendAll(socket_, request)) {
            errorWin(wsaErrorFromErrno(errno));
            __trace__.debug(L"send failed:ERROR_CANT_SEND_DATA");
            result = 1;
        } else {
            __trace__.debug(L"MixPanel: Send successful");
            result = 0;
        }
    }
    __trace__.debug(L"Closing socket to MixPanel");
    closeConnection();
    return result;
}
