#include "platform/linux/kernel/netns.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <new>
#include <tuple>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/dirents.h"
#include "platform/linux/kernel/number.h"
#include "platform/linux/kernel/path_buffer.h"

namespace iphelper::platform::kernel {
namespace {

// NS_GET_ID, which kernel headers older than the kernel may lack: the
// namespace's 64-bit id.
constexpr unsigned long nsGetId = _IOR(NSIO, 13, std::uint64_t);
#ifdef NS_GET_ID
static_assert(nsGetId == NS_GET_ID);
#endif

// The fields of a mountinfo line, split at spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A mountinfo path with its octal escapes (\040 space, \011 tab, \012 line
// feed, \134 backslash) undone; false for an escape that is not three octal
// digits.
bool unescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 3 >= text.size() || !parseNumber(text.substr(i + 1, 3), value, 8) || value > 255) {
      return false;
    }
    out += static_cast<char>(value);
    i += 3;
  }
  return true;
}

// "MAJOR:MINOR" as a device number, as stat gives it.
bool parseDevice(std::string_view text, std::uint64_t& device) {
  const std::size_t colon = text.find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), major) ||
      !parseNumber(text.substr(colon + 1), minor)) {
    return false;
  }
  device = makedev(major, minor);
  return true;
}

// Reads a whole file of the process file system: 0 or an errno. A read cut
// by a signal is made again; only 0 is the end.
int readWhole(const char* path, std::string& text) {
  const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return errno;
  constexpr std::size_t chunk = std::size_t{64} * 1024;
  constexpr std::size_t most = std::size_t{64} << 20;  // no mount table comes near this
  text.clear();
  for (;;) {
    if (text.size() >= most) return EFBIG;
    const std::size_t had = text.size();
    text.resize(had + chunk);
    const ssize_t n = ::read(file.get(), text.data() + had, chunk);
    if (n < 0) {
      text.resize(had);
      if (errno == EINTR) continue;
      return errno;
    }
    text.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return 0;
  }
}

template <std::size_t N>
std::string_view decimal(std::uint64_t value, std::array<char, N>& digits) {
  std::size_t at = N;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  return {digits.data() + at, N - at};
}

std::string procPath(std::uint32_t pid) {
  std::array<char, 24> digits;
  return "/proc/" + std::string(decimal(pid, digits)) + "/ns/net";
}

// Calls `visit` with each name in directory `fd`: 0 or an errno.
template <class Visit>
int forEachName(int fd, Visit&& visit) {
  alignas(8) std::array<std::uint8_t, 32 * 1024> buffer;
  return readDirectory(
      buffer,
      [fd](std::span<std::uint8_t> into) -> long {
        const long n = ::syscall(SYS_getdents64, fd, into.data(), into.size());
        return n < 0 ? -errno : n;
      },
      visit);
}

// Whether an error of a look at one process or mount stops the listing: a
// want of descriptors or memory would leave namespaces out unsaid. Others
// (the process exited, or refuses the caller) pass it over.
bool stopsTheList(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The namespaces of the processes in /proc: each process's main thread's,
// its identity from its link (a stat) and, the first time a namespace is
// seen, its id from the file opened. Processes that exit meanwhile, or that
// refuse the caller, are passed over.
int processNamespaces(std::vector<ProcessNamespace>& found) {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return errno;
  std::vector<std::uint32_t> pids;
  if (const int e = forEachName(proc.get(), [&](std::string_view name) {
        std::uint32_t pid = 0;
        if (name.size() < 11 && parseNumber(name, pid) && pid != 0) pids.push_back(pid);
      })) {
    return e;
  }
  // The ids of the namespaces seen, by device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> ids;
  for (const std::uint32_t pid : pids) {
    std::array<char, 24> digits;
    PathBuffer<48> link;
    link.append(decimal(pid, digits)).append("/ns/net");
    struct stat ns {};
    if (link.c_str() == nullptr) continue;
    if (::fstatat(proc.get(), link.c_str(), &ns, 0) != 0) {
      if (stopsTheList(errno)) return errno;
      continue;
    }
    NamespaceIdentity identity{ns.st_dev, ns.st_ino, 0};
    const auto key = std::pair(identity.device, identity.inode);
    if (const auto known = ids.find(key); known != ids.end()) {
      identity.id = known->second;
    } else {
      const Descriptor file(openNamespace(proc.get(), link.c_str()));
      if (file.get() < 0) {
        if (stopsTheList(errno)) return errno;
        continue;
      }
      const NamespaceFile opened = namespaceOf(file.get());
      if (stopsTheList(opened.error)) return opened.error;
      if (opened.error != 0 || !opened.network) continue;
      // The process may have moved between the two looks: the file opened is
      // the one that counts.
      identity = opened.identity;
      ids.emplace(std::pair(identity.device, identity.inode), identity.id);
    }
    found.push_back({pid, identity});
  }
  return 0;
}

// The namespaces mounted in the calling thread's mount namespace, each
// identified by its mount point opened (mountinfo's device and inode where it
// cannot be).
int mountedNamespaces(std::vector<MountedNamespace>& found) {
  std::vector<NamespaceMount> mounts;
  if (const int e = readNamespaceMounts(mounts)) return e;
  for (auto& mount : mounts) {
    NamespaceIdentity identity{mount.device, mount.inode, 0};
    const Descriptor file(openNamespace(AT_FDCWD, mount.path.c_str()));
    if (file.get() < 0 && stopsTheList(errno)) return errno;
    if (file.get() >= 0) {
      const NamespaceFile opened = namespaceOf(file.get());
      if (stopsTheList(opened.error)) return opened.error;
      if (opened.error == 0 && opened.network) identity = opened.identity;
    }
    found.push_back({std::move(mount.path), identity});
  }
  return 0;
}

}  // namespace

bool sameNamespace(const NamespaceIdentity& a, const NamespaceIdentity& b) noexcept {
  return a.device == b.device && a.inode == b.inode && (a.id == 0 || b.id == 0 || a.id == b.id);
}

bool parseNamespaceMounts(std::string_view mountinfo, std::vector<NamespaceMount>& mounts) {
  for (std::size_t at = 0; at < mountinfo.size();) {
    const std::size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    // Six fields, the optional ones, the separator, then three more.
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 10) return false;
    const auto separator = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (f.end() - separator < 4) return false;
    if (separator[1] != "nsfs") continue;
    const std::string_view root = f[3];
    if (!root.starts_with("net:[") || !root.ends_with(']')) continue;
    NamespaceMount mount;
    if (!parseNumber(root.substr(5, root.size() - 6), mount.inode) ||
        !parseDevice(f[2], mount.device) || !unescape(f[4], mount.path)) {
      return false;
    }
    mounts.push_back(std::move(mount));
  }
  return true;
}

int readNamespaceMounts(std::vector<NamespaceMount>& mounts) {
  std::string text;
  if (const int e = readWhole("/proc/thread-self/mountinfo", text)) return e;
  return parseNamespaceMounts(text, mounts) ? 0 : EPROTO;
}

std::string_view namespaceName(std::string_view path) noexcept {
  for (const std::string_view dir : {"/run/netns/", "/var/run/netns/"}) {
    if (!path.starts_with(dir)) continue;
    const std::string_view name = path.substr(dir.size());
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
      return {};
    }
    return name;
  }
  return {};
}

NamespaceFile namespaceOf(int fd) noexcept {
  NamespaceFile file;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.error = errno;
    return file;
  }
  const int type = ::ioctl(fd, NS_GET_NSTYPE);
  if (type < 0) {
    // Not a namespace file at all (ENOTTY), or a kernel before NS_GET_NSTYPE.
    file.error = errno == ENOTTY ? 0 : errno;
    return file;
  }
  file.network = type == CLONE_NEWNET;
  file.identity = {st.st_dev, st.st_ino, 0};
  std::uint64_t id = 0;
  if (::ioctl(fd, nsGetId, &id) == 0) file.identity.id = id;
  return file;
}

int openNamespace(int dirFd, const char* path) noexcept {
  // Without blocking or taking a terminal: a FIFO or a device put where a
  // namespace was expected must not hold the caller.
  return ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int enterNetwork(int fd) noexcept { return ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno; }

bool mayAdminister() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

NamespaceFile callerNamespace() noexcept {
  const Descriptor file(openNamespace(AT_FDCWD, "/proc/thread-self/ns/net"));
  if (file.get() < 0) return {{}, false, errno};
  return namespaceOf(file.get());
}

std::vector<ListedNamespace> mergeNamespaces(std::span<const MountedNamespace> mounts,
                                             std::span<const ProcessNamespace> processes,
                                             const ListedNamespace& caller) {
  // What each namespace was found by; its path is the first of: the mount
  // of its name, another mount of it, the lowest process in it, the caller's.
  struct Found {
    ListedNamespace ns;
    std::string_view namePath, mountPath;
  };
  std::vector<Found> found;
  const auto entryOf = [&found](const NamespaceIdentity& identity) -> Found& {
    for (auto& f : found) {
      if (!sameNamespace(f.ns.identity, identity)) continue;
      if (f.ns.identity.id == 0) f.ns.identity.id = identity.id;
      return f;
    }
    return found.emplace_back(Found{{identity, {}, {}, 0, false}, {}, {}});
  };
  Found& own = entryOf(caller.identity);
  own.ns.caller = true;
  own.ns.pid = caller.pid;
  for (const auto& mount : mounts) {
    Found& f = entryOf(mount.identity);
    if (f.mountPath.empty()) f.mountPath = mount.path;
    const std::string_view name = namespaceName(mount.path);
    if (!name.empty() && (f.ns.name.empty() || name < f.ns.name)) {
      f.ns.name = name;
      f.namePath = mount.path;
    }
  }
  for (const auto& process : processes) {
    Found& f = entryOf(process.identity);
    if (f.ns.pid == 0 || process.pid < f.ns.pid) f.ns.pid = process.pid;
  }
  std::vector<ListedNamespace> listed;
  listed.reserve(found.size());
  for (auto& f : found) {
    if (!f.namePath.empty()) {
      f.ns.path = f.namePath;
    } else if (!f.mountPath.empty()) {
      f.ns.path = f.mountPath;
    } else if (f.ns.caller && f.ns.pid == caller.pid) {
      f.ns.path = caller.path;
    } else {
      f.ns.path = procPath(f.ns.pid);
    }
    listed.push_back(std::move(f.ns));
  }
  std::sort(listed.begin(), listed.end(), [](const ListedNamespace& a, const ListedNamespace& b) {
    return std::tuple(!a.caller, a.name.empty(), a.name, a.identity.inode, a.identity.id) <
           std::tuple(!b.caller, b.name.empty(), b.name, b.identity.inode, b.identity.id);
  });
  return listed;
}

NamespaceList listNetworkNamespaces() noexcept {
  try {
    const NamespaceFile own = callerNamespace();
    if (own.error != 0) return {{}, own.error};
    if (!own.network) return {{}, EPROTO};
    std::array<char, 24> pidDigits, tidDigits;
    const ListedNamespace caller{
        own.identity,
        {},
        "/proc/" + std::string(decimal(static_cast<std::uint32_t>(::getpid()), pidDigits)) +
            "/task/" + std::string(decimal(static_cast<std::uint32_t>(::gettid()), tidDigits)) +
            "/ns/net",
        static_cast<std::uint32_t>(::getpid()),
        true};
    std::vector<MountedNamespace> mounts;
    if (const int e = mountedNamespaces(mounts)) return {{}, e};
    std::vector<ProcessNamespace> processes;
    if (const int e = processNamespaces(processes)) return {{}, e};
    return {mergeNamespaces(mounts, processes, caller), 0};
  } catch (const std::bad_alloc&) {
    return {{}, ENOMEM};
  }
}

}  // namespace iphelper::platform::kernel
