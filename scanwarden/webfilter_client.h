#pragma once
// The one client through which both command listeners forward "wf_" requests to the
// local web-filter service: created on first use, shared, and kept until the process
// ends. Its exchanges are serialised by the client's own lock.
#include <chrono>

class ProtocolClient;

// The web-filter service's port on 127.0.0.1 (2005 unless changed). A change applies
// to the client made next, so tests set it before the first "wf_" request.
void setWebFilterPort(int port);
int webFilterPort();
// The longest silence of the web-filter service while it answers (10 s unless changed).
void setWebFilterAnswerIdle(std::chrono::milliseconds idle);

// The shared client, created once (under a lock) on the first call; null when it
// cannot be made.
ProtocolClient* getWebFilterClient();
