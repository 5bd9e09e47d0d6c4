// Owners on Linux: /proc/PID/comm and /proc/PID/status, which every user may
// read, and the link /proc/PID/exe, which only the process's own user (or
// root) may; their services from /proc/PID/cgroup, which every user may read.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <iphelper/owner.h>

#include "platform/cgroup.h"
#include "platform/owner_linux.h"

namespace iphelper {
namespace {

Error nameError(std::uint32_t pid, int error) {
  const std::string id = std::to_string(pid);
  if (error == ENOENT || error == ESRCH) return Error("no process has pid " + id);
  return Error("cannot read the name of process " + id + ": " +
               std::generic_category().message(error));
}

// Reads the start of a small /proc file into `text`; returns 0 or an errno.
// Opened without blocking: a FIFO mounted over the file must not hang the caller.
int readSmall(const std::string& path, std::string& text, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  text.resize(most);
  ssize_t length;
  do {
    length = ::read(fd, text.data(), text.size());
  } while (length < 0 && errno == EINTR);
  const int readError = errno;
  ::close(fd);
  if (length < 0) return readError;
  text.resize(static_cast<std::size_t>(length));
  return 0;
}

// The value of field `name` ("State", "Tgid") of a /proc/PID/status text.
std::string_view statusField(std::string_view status, std::string_view name) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return {};
}

// Why `pid` names no running process, or "" where it does: /proc also shows
// threads by their ids and processes that have exited but not been reaped.
std::string notARunningProcess(std::uint32_t pid, std::string_view status) {
  const std::string id = std::to_string(pid);
  const std::string_view tgid = statusField(status, "Tgid");
  std::uint32_t leader = 0;
  const auto parsed = std::from_chars(tgid.data(), tgid.data() + tgid.size(), leader);
  if (parsed.ec != std::errc() || leader != pid) return "no process has pid " + id;
  const std::string_view state = statusField(status, "State");
  if (state.starts_with('Z') || state.starts_with('X')) return "process " + id + " has exited";
  return {};
}

}  // namespace

Owner platform::ownerOf(std::uint32_t pid, const platform::ReadProcFile& readFile) {
  if (pid == 0) return {{}, {}, Error("pid 0 names no process")};
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string status;
  if (const int e = readFile(dir + "/status", status, 4096)) return {{}, {}, nameError(pid, e)};
  if (auto why = notARunningProcess(pid, status); !why.empty()) return {{}, {}, Error(why)};
  // A process reaped since its status was read is gone as surely as one
  // whose status could not be read.
  std::string name;
  if (const int e = readFile(dir + "/comm", name, 64)) return {{}, {}, nameError(pid, e)};
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return {{}, {}, Error("process " + std::to_string(pid) + " has no name")};

  Owner owner{std::move(name), {}, {}};
  std::string path(4096, '\0');
  const ssize_t pathLength = ::readlink((dir + "/exe").c_str(), path.data(), path.size());
  if (pathLength > 0 && static_cast<std::size_t>(pathLength) < path.size()) {
    path.resize(static_cast<std::size_t>(pathLength));
    // The kernel marks an executable removed since it started; the path is
    // still the one it was started from.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    owner.path = std::move(path);
  }
  return owner;
}

Owner OwnerOf(std::uint32_t pid) { return platform::ownerOf(pid, readSmall); }

Service platform::serviceOf(std::uint32_t pid, const platform::ReadProcFile& readFile) {
  Service service;
  if (pid == 0) {
    service.err = Error("pid 0 names no process");
    return service;
  }
  // A process in many v1 hierarchies with long paths has a few kilobytes;
  // a read this large takes the whole file.
  constexpr std::size_t most = std::size_t{64} * 1024;
  std::string text;
  if (const int e = readFile("/proc/" + std::to_string(pid) + "/cgroup", text, most)) {
    service.err = nameError(pid, e);
    return service;
  }
  return serviceOfCgroups(text);
}

Service ServiceOf(std::uint32_t pid) { return platform::serviceOf(pid, readSmall); }

std::vector<Service> ServicesOf(std::span<const std::uint32_t> pids) {
  std::vector<Service> services;
  services.reserve(pids.size());
  for (const std::uint32_t pid : pids) services.push_back(ServiceOf(pid));
  return services;
}

std::vector<Owner> OwnersOf(std::span<const std::uint32_t> pids) {
  std::vector<Owner> owners;
  owners.reserve(pids.size());
  for (const std::uint32_t pid : pids) owners.push_back(OwnerOf(pid));
  return owners;
}

}  // namespace iphelper
