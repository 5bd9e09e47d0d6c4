#include <winsock2.h>

#include "process/stat/socket_options.h"

namespace iphelper::stat {

// Windows binds beside TIME_WAIT anyway; SO_REUSEADDR there would let another
// socket take the port, so only SO_EXCLUSIVEADDRUSE is set.
void ownPortOnly(socket_t socket) {
  const BOOL yes = TRUE;
  (void)setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
}

}  // namespace iphelper::stat
