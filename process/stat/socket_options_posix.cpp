#include <sys/socket.h>

#include "process/stat/socket_options.h"

namespace iphelper::stat {

// SO_REUSEADDR binds beside TIME_WAIT, never beside a listener.
void ownPortOnly(socket_t socket) {
  const int yes = 1;
  (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace iphelper::stat
