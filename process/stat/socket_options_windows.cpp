#include <winsock2.h>

#include "process/stat/socket_options.h"

namespace iphelper::stat {

// Windows binds beside TIME_WAIT anyway; SO_REUSEADDR there would let another
// socket take the port, so only SO_EXCLUSIVEADDRUSE is set.
void ownPortOnly(boost::asio::ip::tcp::acceptor& socket) {
  const BOOL yes = TRUE;
  (void)setsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes);
}

// Windows has no bound on a process's sockets below what memory allows.
std::size_t connectionRoom(std::size_t wanted, std::size_t) { return wanted; }

}  // namespace iphelper::stat
