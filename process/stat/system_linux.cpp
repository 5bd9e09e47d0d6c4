// Users from the owner's /proc entry and /etc/passwd alone (no NSS module,
// so no directory service is asked); interface names in the calling
// thread's network namespace.

#include <net/if.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "process/stat/system.h"

namespace iphelper::stat {

System nativeSystem() {
  // The user database, read at the first look-up of the run.
  auto passwd = std::make_shared<std::optional<std::string>>();
  System system;
  system.owner = OwnerOf;
  system.owners = OwnersOf;
  system.user = [passwd](std::uint32_t pid) -> std::string {
    struct stat info {};
    if (::stat(("/proc/" + numberText(pid)).c_str(), &info) != 0) return {};
    if (!*passwd) {
      std::ifstream file("/etc/passwd", std::ios::binary);
      *passwd = std::string(std::istreambuf_iterator<char>(file), {});
    }
    return userNameIn(**passwd, info.st_uid);
  };
  system.interfaceName = [](std::uint32_t index) -> std::string {
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(index, name) == nullptr) return {};
    return name;
  };
  return system;
}

}  // namespace iphelper::stat
