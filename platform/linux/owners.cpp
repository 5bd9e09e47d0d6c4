#include "platform/linux/owners.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/descriptor.h"
#include "platform/linux/number.h"

namespace iphelper::platform::kernel {
namespace {

constexpr std::size_t maxScanThreads = 8;
constexpr std::size_t minPidsPerThread = 4;
constexpr std::uint32_t pidMask = (1u << OwnerMap::kindShift) - 1;

// getxattrat(2), Linux 6.13, the same number on every architecture.
constexpr long sysGetxattrat = 464;
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
std::atomic<bool> noGetxattrat{false};

// The kind of the socket behind descriptor `name` of the open directory
// /proc/PID/fd: sockfs names each socket's protocol in an attribute.
SocketKind classify(int fdDir, std::string_view pidName, const char* name) {
  constexpr const char* attribute = "system.sockprotoname";
  char value[32];
  long length = -1;
  if (!noGetxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
    length = ::syscall(sysGetxattrat, fdDir, name, 0, attribute, &args, sizeof args);
    if (length < 0 && errno == ENOSYS) noGetxattrat.store(true, std::memory_order_relaxed);
  }
  if (noGetxattrat.load(std::memory_order_relaxed)) {
    std::string path = "/proc/";
    path.append(pidName).append("/fd/").append(name);
    length = ::getxattr(path.c_str(), attribute, value, sizeof value);
  }
  if (length <= 0) return SocketKind::other;
  std::string_view protocol(value, static_cast<std::size_t>(length));
  if (protocol.back() == '\0') protocol.remove_suffix(1);
  return socketKind(protocol);
}

// Calls `visit` with the name of each entry of the open directory `fd`,
// reading it with getdents64 in large batches.
template <class Visit>
void forEachEntry(int fd, Visit&& visit) {
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name
      std::uint16_t recordLength;
      std::memcpy(&recordLength, buffer + offset + 16, sizeof recordLength);
      if (recordLength == 0) return;
      visit(std::string_view(buffer + offset + 19));
      offset += recordLength;
    }
  }
}

// The inode of a descriptor's link text "socket:[INODE]", or 0.
std::uint32_t socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
  std::uint32_t inode = 0;
  const auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  return parseNumber(digits, inode) ? inode : 0;
}

// The link text of a namespace of a process, such as "net:[4026531840]".
std::string_view namespaceLink(int procFd, const char* path, std::array<char, 64>& link) {
  const ssize_t length = ::readlinkat(procFd, path, link.data(), link.size());
  return length > 0 ? std::string_view(link.data(), static_cast<std::size_t>(length))
                    : std::string_view();
}

// Whether process `pidName` is in the network namespace `ownNetwork`: sockets
// of another namespace are in none of this one's tables. Asked once a process,
// when a socket of it needs a kind.
class SameNetwork {
 public:
  bool operator()(int procFd, std::string_view pidName, std::string_view ownNetwork) {
    if (answer_ < 0) {
      char path[32];
      std::memcpy(path, pidName.data(), pidName.size());
      std::memcpy(path + pidName.size(), "/ns/net", 8);
      std::array<char, 64> link;
      answer_ = namespaceLink(procFd, path, link) == ownNetwork ? 1 : 0;
    }
    return answer_ == 1;
  }

 private:
  int answer_ = -1;
};

void scanProcess(int procFd, std::string_view pidName, std::uint32_t pid,
                 std::string_view ownNetwork, const KnownSockets& known,
                 OwnerMap::Holders& holders) {
  char path[32];
  std::memcpy(path, pidName.data(), pidName.size());
  std::memcpy(path + pidName.size(), "/fd", 4);
  const Descriptor fdDir(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.get() < 0) return;  // gone, or not ours to read
  SameNetwork sameNetwork;
  bool refused = false;
  forEachEntry(fdDir.get(), [&](std::string_view name) {
    if (refused || name.front() == '.') return;
    char link[64];
    const ssize_t length = ::readlinkat(fdDir.get(), name.data(), link, sizeof link);
    // A process that refuses one descriptor refuses them all.
    if (length < 0 && errno == EACCES) refused = true;
    if (length <= 0) return;
    const std::uint32_t inode = socketInode({link, static_cast<std::size_t>(length)});
    if (inode == 0) return;
    SocketKind kind = SocketKind::other;
    if (std::binary_search(known.inodes.begin(), known.inodes.end(), inode)) {
      kind = known.kind;
    } else if (sameNetwork(procFd, pidName, ownNetwork)) {
      kind = classify(fdDir.get(), pidName, name.data());
    }
    holders.push_back(OwnerMap::holder(inode, pid, kind));
  });
}

// Sorts a part by inode and pid and keeps one holder per inode: the lowest
// pid, with the kind that any of its holders found. (A process of another
// network namespace holds a socket as `other`.)
void settle(OwnerMap::Holders& part) {
  std::sort(part.begin(), part.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : (a.second & pidMask) < (b.second & pidMask);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (kept != 0 && part[kept - 1].first == part[i].first) {
      if ((part[kept - 1].second & ~pidMask) == 0)
        part[kept - 1].second |= part[i].second & ~pidMask;
    } else {
      part[kept++] = part[i];
    }
  }
  part.resize(kept);
  part.shrink_to_fit();
}

}  // namespace

SocketKind socketKind(std::string_view protocolName) {
  if (protocolName == "TCP") return SocketKind::tcp4;
  if (protocolName == "TCPv6") return SocketKind::tcp6;
  if (protocolName == "UDP") return SocketKind::udp4;
  if (protocolName == "UDPv6") return SocketKind::udp6;
  return SocketKind::other;
}

OwnerMap::OwnerMap(std::vector<Holders> parts) : parts_(std::move(parts)) {}

OwnerMap::OwnerMap(Holders holders) {
  settle(holders);
  parts_.push_back(std::move(holders));
}

OwnerMap OwnerMap::scan(KnownSockets known) {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return {};
  std::array<char, 64> ownLink;
  const std::string_view ownNetwork = namespaceLink(proc.get(), "thread-self/ns/net", ownLink);
  std::vector<std::uint32_t> pids;
  forEachEntry(proc.get(), [&](std::string_view name) {
    std::uint32_t pid = 0;
    if (name.size() < 11 && parseNumber(name, pid) && pid != 0) pids.push_back(pid);
  });
  // Processes are independent, so threads take them one at a time from a
  // shared index; a few threads already cover the cores of small machines.
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), pids.size() / minPidsPerThread), 1,
      maxScanThreads);
  std::vector<Holders> found(threads);
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t slot) {
    char name[16];
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pids.size();) {
      auto* const end = std::to_chars(name, name + sizeof name, pids[i]).ptr;
      scanProcess(proc.get(), {name, static_cast<std::size_t>(end - name)}, pids[i], ownNetwork,
                  known, found[slot]);
    }
    settle(found[slot]);
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
      // No more threads to be had: the shared index leaves their work to the others.
    }
    work(0);
  }
  return OwnerMap(std::move(found));
}

std::uint32_t OwnerMap::owner(std::uint32_t inode) const {
  std::uint32_t lowest = 0;
  for (const auto& part : parts_) {
    const auto it = std::lower_bound(part.begin(), part.end(), std::make_pair(inode, 0u));
    if (it != part.end() && it->first == inode) {
      const std::uint32_t pid = it->second & pidMask;
      if (lowest == 0 || pid < lowest) lowest = pid;
    }
  }
  return lowest;
}

std::vector<std::uint32_t> OwnerMap::unseen(SocketKind kind,
                                            std::span<const std::uint32_t> seen) const {
  std::vector<std::uint32_t> missing;
  for (const auto& part : parts_) {
    for (const auto& [inode, pidAndKind] : part) {
      if (static_cast<SocketKind>(pidAndKind >> kindShift) == kind &&
          !std::binary_search(seen.begin(), seen.end(), inode)) {
        missing.push_back(inode);
      }
    }
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

bool OwnerMap::contains(std::uint32_t inode) const { return inode == 0 || owner(inode) != 0; }

std::shared_ptr<const OwnerMap> OwnerCache::ownersOf(KnownSockets known) {
  const auto inodes = known.inodes;
  // Sockets without an inode have no owner to find: no scan for them.
  if (std::all_of(inodes.begin(), inodes.end(), [](std::uint32_t inode) { return inode == 0; })) {
    static const auto none = std::make_shared<const OwnerMap>();
    return none;
  }
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto knows = [this](std::uint32_t inode) {
    return map_->contains(inode) || std::binary_search(unowned_.begin(), unowned_.end(), inode);
  };
  if (map_ != nullptr && now - scannedAt_ < maxAge &&
      std::all_of(inodes.begin(), inodes.end(), knows)) {
    return map_;
  }
  map_ = std::make_shared<const OwnerMap>(OwnerMap::scan(known));
  // Aged from the scan's end: a scan slower than maxAge must not make every
  // caller that waited for it scan again.
  scannedAt_ = std::chrono::steady_clock::now();
  ++scans_;
  unowned_.clear();
  for (std::uint32_t inode : inodes) {
    if (!map_->contains(inode)) unowned_.push_back(inode);
  }
  std::sort(unowned_.begin(), unowned_.end());
  return map_;
}

std::uint64_t OwnerCache::scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

}  // namespace iphelper::platform::kernel
