#include "platform/linux/owners/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/base/threads.h"
#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/dirents.h"
#include "platform/linux/kernel/number.h"
#include "platform/linux/kernel/path_buffer.h"

namespace iphelper::platform::owners {

using base::OwnerMap;
using base::ScanResult;
using kernel::Descriptor;
using kernel::parseNumber;
using kernel::PathBuffer;
using kernel::readDirectory;

// The record layout that parseDirents reads, pinned to the system's own.
static_assert(offsetof(struct dirent64, d_reclen) == kernel::direntLengthAt);
static_assert(offsetof(struct dirent64, d_name) == kernel::direntNameAt);

namespace {

// A thread for every 32 processes, up to 8: most of an idle machine's
// processes are kernel threads without descriptors, and more threads than
// that cost more to start than they save (bench/results/choices.md).
constexpr std::size_t maxScanThreads = 8;
constexpr std::size_t minPidsPerThread = 32;

// A check of holders: a thread for every 256, up to 4. Each readlinkat costs
// 3 to 4 us of system time wherever it runs; threads divide the wall time
// but add to the CPU time (two about 6 %, four about 8 %, eight 11 % or more,
// bench/check_cost): four keep the checks of a listing's smaller tables as
// quick as they were beside its dumps, and more cost a poller CPU for a few
// milliseconds.
constexpr std::size_t maxCheckThreads = 4;
constexpr std::size_t minChecksPerThread = 256;
// Where a check has fewer processes than threads, a process that holds more
// than this is checked in parts of at least this many, so that one process
// of many sockets (a poller's server) is not checked on one thread.
constexpr std::size_t checksPerPart = 256;

// "/proc/" + a pid + "/fd/" + a descriptor number, with room to spare.
using ProcPath = PathBuffer<64>;

// The largest batch of a directory listing that one read asks for.
constexpr std::size_t largestBatch = std::size_t{32} * 1024;

// Calls `visit` with the name of each entry of the open /proc directory `fd`,
// reading it with getdents64 in batches of `batchBytes` (at most
// largestBatch) to its end, or until `enough` says so after a batch. Returns
// 0, the errno of a failed read, or EPROTO for bytes that do not parse.
template <class Visit, class Enough>
int forEachEntry(int fd, std::size_t batchBytes, Visit&& visit, Enough&& enough) {
  alignas(8) std::uint8_t buffer[largestBatch];
  return readDirectory(
      std::span(buffer).first(std::min(batchBytes, largestBatch)),
      [fd, &enough](std::span<std::uint8_t> into) -> long {
        if (enough()) return 0;
        const long n = ::syscall(SYS_getdents64, fd, into.data(), into.size());
        return n < 0 ? -errno : n;
      },
      visit);
}
template <class Visit>
int forEachEntry(int fd, Visit&& visit) {
  return forEachEntry(fd, largestBatch, visit, [] { return false; });
}

// What the system answers when a sandbox refuses a call outright, rather than
// the process file system refusing one process.
bool sandboxRefusal(int error) { return error == EPERM || error == ENOSYS; }

// The inode of a descriptor's link text "socket:[INODE]", or 0.
std::uint32_t socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
  std::uint32_t inode = 0;
  const auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  return parseNumber(digits, inode) ? inode : 0;
}

std::string_view decimal(std::uint32_t value, char (&digits)[16]) {
  return {digits, static_cast<std::size_t>(
                      std::to_chars(digits, digits + sizeof digits, value).ptr - digits)};
}

// The first room of a thread's holders, 64 KiB (5,461 holders): room not
// written takes no memory, and each doubling unmaps the room before it, each
// unmapping a stop for every thread of the process. Where the address space
// has not that much left, the holders grow from nothing as they come.
void reserveRoom(OwnerMap::Holders& holders) noexcept {
  try {
    holders.reserve(std::size_t{64} * 1024 / sizeof(OwnerMap::Holder));
  } catch (const std::bad_alloc&) {
    // Only a start: a scan that finds few sockets needs far less.
  }
}

}  // namespace

int listingFailure(int error) noexcept {
  // A process that exits while it is read ends its listing with ENOENT (or
  // ESRCH); what it held until then it held during the scan.
  if (error == 0 || error == ENOENT || error == ESRCH || error == EACCES) return 0;
  return sandboxRefusal(error) ? EPERM : error;
}

namespace {

// A part of one process's descriptors to read: those numbered `from` and
// up, at most descriptorsPerPart of them. A process with more is read in
// parts by several threads at once, each part found by the one before it:
// parts of 256 put a process of a few thousand descriptors on several
// threads, for an open and a seek each.
struct ScanPart {
  std::uint32_t pid = 0;
  std::uint32_t from = 0;
};
constexpr std::size_t descriptorsPerPart = 256;
// The batch that holds a part's records and a few more: procfs makes each
// record it lists (a look-up of the descriptor), so a larger batch would
// make many that the part does not read.
constexpr std::size_t partBatchBytes = descriptorsPerPart * 32;

// The parts a pass reads: taken one at a time by its threads, with the next
// part of a process added by the thread that found it.
class ScanQueue {
 public:
  explicit ScanQueue(std::vector<ScanPart> parts) : parts_(parts.begin(), parts.end()) {}
  // The next part to read, waiting while a part being read may still add
  // one; false once every part is read.
  bool take(ScanPart& part) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !parts_.empty() || reading_ == 0; });
    if (parts_.empty()) return false;
    part = parts_.front();
    parts_.pop_front();
    ++reading_;
    return true;
  }
  // Adds a part, from a thread reading one.
  void add(ScanPart part) {
    {
      std::lock_guard lock(mu_);
      parts_.push_back(part);
    }
    changed_.notify_one();
  }
  // A part taken is read.
  void done() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --reading_ == 0 && parts_.empty();
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ScanPart> parts_;
  std::size_t reading_ = 0;
};

// Adds the sockets of one part of a process to `holders`, and the part after
// it to `queue` where there is one. Returns 0; EMFILE/ENFILE when its
// descriptors could not be opened for want of descriptors; EPERM where the
// system refuses the reads a scan needs; or EPROTO for a listing that does
// not parse. A process that is gone or refuses is no error.
int scanProcess(int procFd, ScanPart part, OwnerMap::Holders& holders, ScanQueue& queue) {
  char digits[16];
  const std::string_view pidName = decimal(part.pid, digits);
  ProcPath fdPath;
  fdPath.append(pidName).append("/fd");
  if (fdPath.c_str() == nullptr) return 0;
  const Descriptor fdDir(::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.get() < 0) {
    const int e = errno;
    if (e == EMFILE || e == ENFILE || e == ENOMEM) return e;
    return sandboxRefusal(e) ? EPERM : 0;
  }
  // The listing of /proc/PID/fd has "." and ".." at 0 and 1, then each
  // descriptor at its number plus 2.
  if (part.from != 0 && ::lseek(fdDir.get(), off_t{part.from} + 2, SEEK_SET) < 0) {
    return sandboxRefusal(errno) ? EPERM : errno;
  }
  // On the stack: a scan's threads allocate nothing but their holders.
  std::array<std::uint32_t, descriptorsPerPart> descriptors;
  std::size_t listedCount = 0;
  bool more = false;
  std::uint32_t next = 0;
  const int listed = forEachEntry(
      fdDir.get(), partBatchBytes,
      [&](std::string_view name) {
        std::uint32_t descriptor = 0;
        if (more || name.front() == '.' || !parseNumber(name, descriptor)) return;
        if (listedCount < descriptors.size()) {
          descriptors[listedCount++] = descriptor;
        } else {
          more = true;
          next = descriptor;
        }
      },
      [&more] { return more; });
  if (const int e = listingFailure(listed)) return e;
  if (more) queue.add({part.pid, next});
  for (const std::uint32_t descriptor : std::span(descriptors).first(listedCount)) {
    char fdDigits[16];
    ProcPath entry;
    entry.append(decimal(descriptor, fdDigits));
    if (entry.c_str() == nullptr) continue;
    char link[64];
    const ssize_t length = ::readlinkat(fdDir.get(), entry.c_str(), link, sizeof link);
    if (length < 0) {
      // A process that refuses one descriptor refuses them all.
      if (errno == EACCES) return 0;
      if (sandboxRefusal(errno)) return EPERM;
      continue;
    }
    const std::uint32_t inode = socketInode({link, static_cast<std::size_t>(length)});
    if (inode == 0) continue;
    holders.push_back({inode, part.pid, descriptor});
  }
  return 0;
}

// What one thread of a pass found.
struct Slot {
  OwnerMap::Holders holders;
  std::vector<ScanPart> deferred;  // parts to read again with fewer descriptors in flight
  int descriptorError = 0;         // EMFILE or ENFILE, with `deferred`
  int failure = 0;                 // what kept a process from being read, as scanProcess
};

// Reads `parts` on `threads` threads that take them one at a time from a
// shared queue (fewer where threads cannot be had: the queue leaves their
// work to the others). No exception leaves a thread: a failed allocation
// marks its slot.
std::vector<Slot> scanPass(int procFd, std::vector<ScanPart> parts, std::size_t threads) {
  std::vector<Slot> slots(threads);
  ScanQueue queue(std::move(parts));
  base::runParts(threads, [&](std::size_t index) noexcept {
    Slot& slot = slots[index];
    ScanPart part;
    bool failed = false, first = true;
    try {
      while (queue.take(part)) {
        if (std::exchange(first, false)) reserveRoom(slot.holders);
        // Every part taken is done, whatever ends its read: the other
        // threads wait for the parts it may add.
        const struct Done {
          ScanQueue& queue;
          ~Done() { queue.done(); }
        } done{queue};
        // After a failure the thread still takes what is left, so that the
        // others are not kept waiting.
        const int e = failed ? 0 : scanProcess(procFd, part, slot.holders, queue);
        if (e == EMFILE || e == ENFILE) {
          slot.descriptorError = e;
          slot.deferred.push_back(part);
        } else if (e != 0) {
          slot.failure = e;
          failed = true;
        }
      }
      if (failed) return;
      OwnerMap::settle(slot.holders);
    } catch (const std::bad_alloc&) {
      slot.failure = ENOMEM;
    } catch (...) {
      slot.failure = EIO;
    }
  });
  return slots;
}

// The cores this process may run on: a process held to a few of them (taskset,
// a container's cpuset) gains nothing from more threads than those.
std::size_t usableCores() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cores));
  }
  return std::thread::hardware_concurrency();
}

ScanResult scan() {
  const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return {{}, sandboxRefusal(errno) ? EPERM : errno};
  // The caller's own namespace link is there on every process file system:
  // where it cannot be read, no owner can be (a tmpfs over /proc, or a
  // sandbox that refuses readlinkat).
  std::array<char, 64> ownLink;
  if (::readlinkat(proc.get(), "thread-self/ns/net", ownLink.data(), ownLink.size()) <= 0) {
    const int e = errno;
    return {{}, sandboxRefusal(e) ? EPERM : e == EMFILE || e == ENFILE || e == ENOMEM ? e : ENOENT};
  }
  std::vector<std::uint32_t> pids;
  if (const int e = forEachEntry(proc.get(), [&](std::string_view name) {
        std::uint32_t pid = 0;
        if (name.size() < 11 && parseNumber(name, pid) && pid != 0) pids.push_back(pid);
      })) {
    return {{}, sandboxRefusal(e) ? EPERM : e};
  }
  // A few threads already cover the cores of small machines.
  std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(usableCores(), pids.size() / minPidsPerThread), 1, maxScanThreads);
  std::vector<ScanPart> toRead;
  toRead.reserve(pids.size());
  for (const std::uint32_t pid : pids) toRead.push_back({pid, 0});
  std::vector<OwnerMap::Holders> found;
  // Each thread holds one directory open at a time: where descriptors run
  // out, the parts that could not be opened are read again by half as many
  // threads, until one thread alone cannot open one.
  for (;;) {
    auto slots = scanPass(proc.get(), std::move(toRead), threads);
    toRead.clear();
    int descriptorError = 0;
    for (auto& slot : slots) {
      if (slot.failure != 0) return {{}, slot.failure};
      found.push_back(std::move(slot.holders));
      toRead.insert(toRead.end(), slot.deferred.begin(), slot.deferred.end());
      if (slot.descriptorError != 0) descriptorError = slot.descriptorError;
    }
    if (toRead.empty()) break;
    if (threads == 1) return {{}, descriptorError};
    threads /= 2;
  }
  return {OwnerMap(std::move(found)), 0};
}

// Whether process `pid` still holds each of `held` (its holders, by
// descriptor): one readlinkat of each, relative to its /proc/PID/fd opened
// once where it holds more than one, else of "PID/fd/N" from /proc. False at
// the first that does not, or that cannot be read.
bool processHolds(int procFd, std::uint32_t pid, std::span<const OwnerMap::Holder> held) {
  char pidDigits[16], fdDigits[16];
  const std::string_view pidName = decimal(pid, pidDigits);
  auto names = [&](int dirFd, const char* path, std::uint32_t inode) {
    char link[64];
    const ssize_t length = path == nullptr ? -1 : ::readlinkat(dirFd, path, link, sizeof link);
    return length > 0 && socketInode({link, static_cast<std::size_t>(length)}) == inode;
  };
  if (held.size() == 1) {
    ProcPath path;
    path.append(pidName).append("/fd/").append(decimal(held[0].descriptor, fdDigits));
    return names(procFd, path.c_str(), held[0].inode);
  }
  ProcPath fdPath;
  fdPath.append(pidName).append("/fd");
  if (fdPath.c_str() == nullptr) return false;
  const Descriptor fdDir(::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdDir.get() < 0) return false;
  return std::all_of(held.begin(), held.end(), [&](const OwnerMap::Holder& h) {
    ProcPath name;
    name.append(decimal(h.descriptor, fdDigits));
    return names(fdDir.get(), name.c_str(), h.inode);
  });
}

// Checks the parts of `byPid` (holders sorted by pid, `starts` the index of
// each part's first and then the end; a part is of one pid) that `next`
// hands out, until one fails.
void checkProcesses(int procFd, std::span<const OwnerMap::Holder> byPid,
                    std::span<const std::size_t> starts, std::atomic<std::size_t>& next,
                    std::atomic<bool>& allHeld) noexcept {
  for (std::size_t p; allHeld.load(std::memory_order_relaxed) &&
                      (p = next.fetch_add(1, std::memory_order_relaxed)) + 1 < starts.size();) {
    const auto held = byPid.subspan(starts[p], starts[p + 1] - starts[p]);
    if (!processHolds(procFd, held.front().pid, held)) {
      allHeld.store(false, std::memory_order_relaxed);
    }
  }
}

}  // namespace

std::size_t checkThreads(std::size_t holders) noexcept {
  const std::size_t wanted = (holders + minChecksPerThread - 1) / minChecksPerThread;
  return std::clamp<std::size_t>(std::min(usableCores(), wanted), 1, maxCheckThreads);
}

bool stillHeld(std::span<const OwnerMap::Holder> holders) noexcept {
  return stillHeld(holders, checkThreads(holders.size()));
}

bool stillHeld(std::span<const OwnerMap::Holder> holders, std::size_t threads) noexcept {
  if (holders.empty()) return true;
  try {
    const Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return false;
    OwnerMap::Holders byPid(holders.begin(), holders.end());
    const std::vector<std::size_t> byProcess = OwnerMap::groupByPid(byPid);
    // A process's holders are split only where there are fewer processes
    // than threads: the parts of one process contend for its task's lock,
    // which every readlink of its descriptors takes.
    const std::size_t processes = byProcess.size() - 1;
    const std::size_t splits = processes < threads ? (threads + processes - 1) / processes : 1;
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < processes; ++p) {
      const std::size_t size = byProcess[p + 1] - byProcess[p];
      const std::size_t part = std::max(checksPerPart, (size + splits - 1) / splits);
      for (std::size_t at = byProcess[p]; at < byProcess[p + 1]; at += part) starts.push_back(at);
    }
    starts.push_back(byPid.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> allHeld{true};
    threads = std::clamp<std::size_t>(threads, 1, starts.size() - 1);
    base::runParts(threads, [&](std::size_t) noexcept {
      checkProcesses(proc.get(), byPid, starts, next, allHeld);
    });
    return allHeld.load();
  } catch (const std::exception&) {
    return false;  // no memory for the check: the caller scans, as for a holder that failed
  }
}

ScanResult scanOwners() noexcept {
  try {
    return scan();
  } catch (const std::bad_alloc&) {
    return {{}, ENOMEM};
  } catch (...) {
    return {{}, EIO};
  }
}

}  // namespace iphelper::platform::owners
