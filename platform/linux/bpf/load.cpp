// The load of the kernel iterators: the light skeleton (load_skeleton.c),
// whose loader program the kernel runs, relocating the programs against its
// own type information and resolving their attach points and the kfunc they
// call. libbpf's own load (bpf_object__open_mem and bpf_object__load) would
// parse the kernel's whole type information in the process: 22.6 ms of CPU
// and a peak resident set 12.5 MB higher, where this takes a few ms and
// 0.2 MB (bench/results/iterators.md), with no library at all to open or
// link: only bpf(2). The process walks the kernel's types itself, mapped,
// for the few facts the rule of qualification.h needs.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/bpf/load_skeleton.h"
#include "platform/linux/bpf/record_numbers.h"
#include "platform/linux/kernel/descriptor.h"

namespace iphelper::platform::bpf {
namespace {

using kernel::Descriptor;

constexpr const char* kernelTypesPath = "/sys/kernel/btf/vmlinux";

// What a walk of the kernel's types finds; `opened` the errno where they
// cannot be opened. The types are mapped where the kernel lets them be
// (Linux 6.16), which maps the kernel's own copy: none of its 6 MB counts
// against the process; otherwise read.
BtfFacts probeKernelTypes(int& opened) {
  const Descriptor fd(::open(kernelTypesPath, O_RDONLY | O_CLOEXEC));
  opened = fd.get() < 0 ? errno : 0;
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped != MAP_FAILED) {
    const BtfFacts facts = probeBtf({static_cast<const std::uint8_t*>(mapped), size});
    ::munmap(mapped, size);
    return facts;
  }
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    filled += static_cast<std::size_t>(got);
  }
  return probeBtf(bytes);
}

Error loadError(std::string_view what, int error) {
  std::string text = "kernel iterators: ";
  text += what;
  if (error != 0) {
    text += ": ";
    text += std::strerror(error);
  }
  return Error(std::move(text));
}

}  // namespace

Error Iterators::load(const LoadOptions& options) {
  static_assert(static_cast<int>(programCount) == static_cast<int>(iphelper_programs));
  if (tried_) return loadError_;
  tried_ = true;
  utsname names{};
  const auto version = ::uname(&names) == 0 ? parseRelease(names.release) : std::nullopt;
  if (!version) return loadError_ = loadError("the kernel's release is not understood", 0);
  facts_.version = *version;
  if (!mayLoad(facts_.version)) {
    return loadError_ = loadError(
               "the kernel is older than 6.2, whose kfunc and relocations the programs take", 0);
  }
  // The programs attach by the kernel's types: without them no load can be.
  int typesOpened = 0;
  facts_.btf = probeKernelTypes(typesOpened);
  if (typesOpened != 0) {
    return loadError_ = loadError(std::string("the kernel's type information (") + kernelTypesPath +
                                      ") cannot be opened",
                                  typesOpened);
  }
  const Qualification wanted = qualify(facts_, true);
  std::array<int, programCount> loaded{};
  if (const int error = iphelper_load_programs(facts_.btf.socketAllocId, loaded.data())) {
    return loadError_ = loadError("loading the programs", error);
  }
  // The programs that serve: the owners' of each table, and the tables'
  // that qualify (the others are loaded too, and verified, but never read);
  // those of both families at once, and of every table's owners at once,
  // only where asked. Each program kept is a descriptor held.
  for (std::size_t p = 0; p < loaded.size(); ++p) {
    const bool tcp = p == tcp4Program || p == tcp6Program || p == tcpProgram ||
                     p == tcp4NumbersProgram || p == tcp6NumbersProgram;
    const bool atOnce = p == tcpProgram || p == udpProgram || p == ownersProgram;
    const bool owners = p == ownersProgram || (p >= tcp4OwnersProgram && p <= udp6OwnersProgram);
    bool serves = owners || (tcp ? wanted.tcpTables : wanted.udpTables);
    if (atOnce && !options.bothFamilies) serves = false;
    if (serves) {
      programs_[p] = loaded[p];
    } else {
      ::close(loaded[p]);
    }
  }
  // The kernel's tick, which its chrono times count: CLOCK_MONOTONIC_COARSE
  // advances by one.
  timespec tick{};
  if (::clock_getres(CLOCK_MONOTONIC_COARSE, &tick) == 0 && tick.tv_sec == 0)
    usecsPerTick_ = usecsPerTick(tick.tv_nsec);
  qualification_ = wanted;
  return {};
}

}  // namespace iphelper::platform::bpf
