// Users from the owner's /proc entry and /etc/passwd alone (no NSS module,
// so no directory service is asked); services from /etc/services alone;
// interface names in the calling thread's network namespace.

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "process/stat/system.h"

namespace iphelper::stat {
namespace {

std::string fileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A file that the system fills on reading, up to `most` bytes, "" where it
// cannot be read. Opened without blocking: a FIFO mounted over it must not
// hang the command.
std::string procText(const std::string& path, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text(most, '\0');
  std::size_t length = 0;
  while (length < most) {
    const ssize_t n = ::read(fd, text.data() + length, most - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(length);
  return text;
}

// CAP_SYS_PTRACE in the effective set of /proc/self/status: every process's
// descriptors can be read.
bool mayReadEveryProcess() {
  constexpr unsigned capSysPtrace = 19;
  const std::string status = procText("/proc/self/status", 8192);
  const auto at = status.find("\nCapEff:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask >> capSysPtrace & 1) != 0;
}

// Some process's descriptors cannot be read: its sockets show no owner. The
// scan of /proc ends at the first such process.
bool someProcessHidden() {
  if (mayReadEveryProcess()) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool hidden = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const int fd =
        ::open(("/proc/" + std::string(name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EACCES || errno == EPERM) {
      hidden = true;
      break;
    }
  }
  ::closedir(proc);
  return hidden;
}

}  // namespace

System nativeSystem() {
  // The user database and the services, each read at its first look-up.
  auto passwd = std::make_shared<std::optional<std::string>>();
  const auto users = [passwd]() -> const std::string& {
    if (!*passwd) *passwd = fileText("/etc/passwd");
    return **passwd;
  };
  System system;
  system.owner = OwnerOf;
  system.owners = OwnersOf;
  system.user = [users](std::uint32_t pid) -> std::string {
    struct stat info {};
    if (::stat(("/proc/" + numberText(pid)).c_str(), &info) != 0) return {};
    return userNameIn(users(), info.st_uid);
  };
  system.interfaceName = [](std::uint32_t index) -> std::string {
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(index, name) == nullptr) return {};
    return name;
  };
  system.commandLine = [](std::uint32_t pid) -> std::string {
    const std::string dir = "/proc/" + numberText(pid);
    const std::string words = procText(dir + "/cmdline", std::size_t{64} << 10);
    if (!words.empty()) return commandLineOf(words, {});
    std::string name = procText(dir + "/comm", 64);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name.empty() ? std::string() : commandLineOf({}, name);
  };
  system.interfaceIndex = [](std::string_view name) -> std::optional<std::uint32_t> {
    const unsigned index = ::if_nametoindex(std::string(name).c_str());
    return index == 0 ? std::nullopt : std::optional<std::uint32_t>(index);
  };
  system.servicePort = [](std::string_view name) {
    return servicePortIn(fileText("/etc/services"), name);
  };
  system.userTexts = [users](std::string_view user) { return userTextsIn(users(), user); };
  system.hiddenOwners = []() -> std::string {
    if (!someProcessHidden()) return {};
    return "other users' processes cannot be seen without root: their endpoints show PID 0 "
           "and no name";
  };
  system.findNamespace = FindNetworkNamespace;
  system.listNamespaces = ListNetworkNamespaces;
  system.services = ServicesOf;
  return system;
}

}  // namespace iphelper::stat
