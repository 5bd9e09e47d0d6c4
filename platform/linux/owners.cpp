#include "platform/linux/owners.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/descriptor.h"

namespace platform::kernel {
namespace {

constexpr std::size_t maxScanThreads = 8;
constexpr std::size_t minPidsPerThread = 4;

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

template <class Number>
bool parseDecimal(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The inode of a descriptor's link text "socket:[INODE]", or 0.
std::uint32_t socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
  std::uint32_t inode = 0;
  const auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  return parseDecimal(digits, inode) ? inode : 0;
}

void scanProcess(int procFd, std::string_view pidName, std::uint32_t pid,
                 OwnerMap::Holders& holders) {
  char path[32];
  std::memcpy(path, pidName.data(), pidName.size());
  std::memcpy(path + pidName.size(), "/fd", 4);
  const Descriptor fdDir(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.get() < 0) return;  // gone, or not ours to read
  bool refused = false;
  forEachEntry(fdDir.get(), [&](std::string_view name) {
    if (refused || name.front() == '.') return;
    char link[64];
    const ssize_t length = ::readlinkat(fdDir.get(), name.data(), link, sizeof link);
    // A process that refuses one descriptor refuses them all.
    if (length < 0 && errno == EACCES) refused = true;
    if (length <= 0) return;
    if (const std::uint32_t inode = socketInode({link, static_cast<std::size_t>(length)})) {
      holders.emplace_back(inode, pid);
    }
  });
}

// Sorts a part by inode and keeps the lowest pid of each, which sorting puts first.
void settle(OwnerMap::Holders& part) {
  std::sort(part.begin(), part.end());
  part.erase(std::unique(part.begin(), part.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             part.end());
  part.shrink_to_fit();
}

}  // namespace

OwnerMap::OwnerMap(std::vector<Holders> parts) : parts_(std::move(parts)) {}

OwnerMap::OwnerMap(Holders holders) {
  settle(holders);
  parts_.push_back(std::move(holders));
}

OwnerMap OwnerMap::scan() {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return {};
  std::vector<std::uint32_t> pids;
  forEachEntry(proc.get(), [&](std::string_view name) {
    std::uint32_t pid = 0;
    if (name.size() < 11 && parseDecimal(name, pid) && pid != 0) pids.push_back(pid);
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
      scanProcess(proc.get(), {name, static_cast<std::size_t>(end - name)}, pids[i], found[slot]);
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
    if (it != part.end() && it->first == inode && (lowest == 0 || it->second < lowest)) {
      lowest = it->second;
    }
  }
  return lowest;
}

bool OwnerMap::contains(std::uint32_t inode) const { return inode == 0 || owner(inode) != 0; }

std::shared_ptr<const OwnerMap> OwnerCache::ownersOf(const std::vector<std::uint32_t>& inodes) {
  // Sockets without an inode have no owner to find: no scan for them.
  if (std::all_of(inodes.begin(), inodes.end(), [](std::uint32_t inode) { return inode == 0; })) {
    static const auto none = std::make_shared<const OwnerMap>();
    return none;
  }
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto known = [this](std::uint32_t inode) {
    return map_->contains(inode) || std::binary_search(unowned_.begin(), unowned_.end(), inode);
  };
  if (map_ != nullptr && now - scannedAt_ < maxAge &&
      std::all_of(inodes.begin(), inodes.end(), known)) {
    return map_;
  }
  map_ = std::make_shared<const OwnerMap>(OwnerMap::scan());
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

}  // namespace platform::kernel
