#pragma once

// Internal: the running kernel as a socket source.

#include "platform/linux/base/socket_source.h"

namespace iphelper::platform::library {

// The running kernel: dumpSockets, dumpSocketsWithStatistics, findConnection,
// readProcNet, scanOwners, stillHeld, callerNetwork and establishedBuckets.
[[nodiscard]] const base::SocketSource& kernelSource();

}  // namespace iphelper::platform::library
