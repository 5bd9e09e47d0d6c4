// Owners on Linux: /proc/PID/comm, which every user may read, and the link
// /proc/PID/exe, which only the process's own user (or root) may.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <iphelper/owner.h>

namespace iphelper {
namespace {

Error nameError(std::uint32_t pid, int error) {
  const std::string id = std::to_string(pid);
  if (error == ENOENT || error == ESRCH) return Error("no process has pid " + id);
  return Error("cannot read the name of process " + id + ": " +
               std::generic_category().message(error));
}

}  // namespace

Owner OwnerOf(std::uint32_t pid) {
  if (pid == 0) return {{}, {}, Error("pid 0 names no process")};
  const std::string dir = "/proc/" + std::to_string(pid);
  const int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, {}, nameError(pid, errno)};
  char comm[64];
  ssize_t length;
  do {
    length = ::read(fd, comm, sizeof comm);
  } while (length < 0 && errno == EINTR);
  const int readError = errno;
  ::close(fd);
  if (length < 0) return {{}, {}, nameError(pid, readError)};
  std::string name(comm, static_cast<std::size_t>(length));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return {{}, {}, Error("process " + std::to_string(pid) + " has no name")};

  Owner owner{std::move(name), {}, {}};
  std::string path(4096, '\0');
  const ssize_t pathLength = ::readlink((dir + "/exe").c_str(), path.data(), path.size());
  if (pathLength > 0 && static_cast<std::size_t>(pathLength) < path.size()) {
    path.resize(static_cast<std::size_t>(pathLength));
    owner.path = std::move(path);
  }
  return owner;
}

}  // namespace iphelper
