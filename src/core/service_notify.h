// Readiness for a service manager: systemd's notification protocol (a datagram to the Unix
// socket named by NOTIFY_SOCKET), which lets a unit of Type=notify finish starting only once
// the server listens. Written by hand: the protocol is one datagram, not worth a library.
#pragma once

#include <string_view>

#include "core/error.h"

namespace orvane {

// Sends `message` ("READY=1", newline-separated assignments) to the socket NOTIFY_SOCKET names:
// a path, or an abstract address written with a leading "@". Success when it was sent or when
// no service manager asked for it (NOTIFY_SOCKET unset or empty). Errors: the address is too
// long or of an unknown form, or the socket refused the datagram.
Result<void> notifyServiceManager(std::string_view message);

}  // namespace orvane
