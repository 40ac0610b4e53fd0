#pragma once
// Writing to a connected socket: the whole buffer, however many calls that takes.
#include <string>

#include "kitbase/export.h"

namespace kitbase {

// Sends every byte of `data` on `socket`, resuming after interruptions and partial
// sends; a peer that has gone never raises a signal. True when all was sent; false
// with errno set otherwise (EPIPE when the socket took nothing any more, EAGAIN when
// a send time-out of the socket elapsed).
KITBASE_API bool sendAll(int socket, const std::string& data);

}  // namespace kitbase
