/*
 * Reads the inode with a stat that follows the link, so no descriptor is opened.
 */
#include "platform/linux/kernel/network_namespace.h"

#include <sys/stat.h>

namespace iphelper::platform::kernel {

std::uint64_t callerNetwork() noexcept {
  struct stat ns {};
  return ::stat("/proc/thread-self/ns/net", &ns) == 0 ? static_cast<std::uint64_t>(ns.st_ino) : 0;
}

}  // namespace iphelper::platform::kernel
