#pragma once
// The analytics event queue and its transport. Events are queued and sent in batches
// as one plain HTTP GET request on a fresh TCP connection to the analytics service:
// "GET /track/?data=<Base64 of the batch JSON> HTTP/1.1" (profile updates on
// "/engage/?data="). The reply is not read; the events of a failed request are
// dropped. The machine's identity is a UUID kept as "UUID" in the service's registry
// key.
#include <mutex>
#include <string>
#include <vector>

#include "kitbase/core/locks.h"
#include "kitbase/core/wsa_com.h"
#include "kitbase/export.h"
#include "kitbase/services/mp_event.h"

// The analytics service's host and port (service name or number); default
// "api.mixpanel.com", "http". Read at each request.
KITBASE_API void setMixPanelService(const std::string& host, const std::string& port);
KITBASE_API std::string getMixPanelHost();

class KITBASE_API MixPanel : public Init_WSA {
public:
    // Reads (or makes and stores) the identity. The public address is asked once, when
    // the first event or user record is built, so that nothing outside is contacted
    // while no event is raised (telemetry switched off).
    explicit MixPanel(const std::wstring& token);
    ~MixPanel() override;

    // "token", "distinct_id" and "OS" = "Windows " + the release label.
    virtual void addBasicEventProperties(MP_Event& event);

    // A new event: base properties, name, key = value; then pushEvent.
    unsigned int trackSimpleEvent(const std::wstring& name, const std::wstring& key,
                                  const std::wstring& value, bool flush);
    unsigned int trackSimpleEvent(MP_Event& event, const std::wstring& name, const std::wstring& key,
                                  const std::wstring& value, bool flush);
    // Queues a copy; commits the queue when flush is set or ten events wait. The
    // result of the commit (1 sent, 0 not), or 0 when the event was only queued.
    unsigned int pushEvent(MP_Event& event, bool flush);
    // Drops the pending events and sends one user-profile record ("UserRegistration").
    // The two texts are not used.
    unsigned int addUser(MP_Event& event, const std::wstring& first, const std::wstring& second);
    // Sends the queue as one request and empties it: 1 when the request went out.
    unsigned int commit(const std::string& path);
    // Empties the queue; nothing is sent.
    void clearOperations();

    // The public address once it has been asked (empty before, and after a failure).
    std::wstring publicIP() const;
    std::wstring distinctId() const;
    const std::wstring& token() const { return token_; }

    static constexpr const char* TRACK_PATH = "/track/?data=";
    static constexpr const char* ENGAGE_PATH = "/engage/?data=";
    // Events that make a batch.
    static constexpr size_t BATCH_SIZE = 10;

protected:
    CriticalSection lock_;  // the queue, the socket, every commit

private:
    unsigned int initConnection();
    unsigned int closeConnection();
    unsigned int pingURL(const std::string& path, const std::string& data, unsigned int count);

    // Asks the public address the first time; an identity still missing becomes it.
    // Returns the identity.
    std::wstring identify();

    std::vector<MP_Event> queue_;
    mutable std::mutex identityLock_;  // ip_, ipAsked_, distinct_id_
    std::wstring ip_;
    bool ipAsked_ = false;
    const std::wstring token_;
    std::wstring distinct_id_;
    int socket_ = -1;
};
