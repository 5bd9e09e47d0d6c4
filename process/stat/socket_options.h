#pragma once

// The options of --listen's socket, one source file per operating system.

#include <httplib.h>

namespace iphelper::stat {

// Makes `socket` the port's only listener: a second server on the same port
// fails to bind instead of sharing its connections (cpp-httplib's own
// default sets SO_REUSEPORT on Linux). A restart still binds beside the old
// server's connections in TIME_WAIT.
void ownPortOnly(socket_t socket);

}  // namespace iphelper::stat
