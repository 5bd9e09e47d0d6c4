/*
 * Sets the listener's address reuse and works out how many connections the open-file limit allows,
 * raising the soft limit first where it is too low.
 */
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "process/stat/socket_options.h"

namespace iphelper::stat {

// SO_REUSEADDR binds beside TIME_WAIT, never beside a listener.
void ownPortOnly(boost::asio::ip::tcp::acceptor& socket) {
  const int yes = 1;
  (void)setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::size_t connectionRoom(std::size_t wanted, std::size_t reserve) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  const auto want = static_cast<rlim_t>(wanted + reserve);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY) return wanted;
  const auto limit = static_cast<std::size_t>(files.rlim_cur);
  // With 1000 wanted, 64 reserved and a limit of 1024, the room is 960. The test keeps the
  // unsigned subtraction from wrapping when the limit is below the reserve.
  return limit > reserve + 1 ? std::min(wanted, limit - reserve) : 1;
}

}  // namespace iphelper::stat
