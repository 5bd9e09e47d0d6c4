// The load of the kernel iterators through libbpf, opened with dlopen on the
// first load rather than linked: a program that never loads (a one-shot
// listing) maps no libbpf, libelf or zlib and relocates none of them at its
// start, and the shared library (libiphelper.so) can carry the iterators,
// which Debian's libbpf.a and libelf.a, built without -fPIC, cannot go into.
// The object is the one the skeleton embeds (iterators.skel.h, made by
// bpftool gen skeleton at build time), opened with bpf_object__open_mem; the
// skeleton's own functions, which call libbpf by its linked names, are not
// used.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iterators.skel.h"
#include "platform/linux/bpf/iterators.h"
#include "platform/linux/kernel/descriptor.h"

namespace iphelper::platform::bpf {
namespace {

using kernel::Descriptor;

constexpr const char* kernelTypesPath = "/sys/kernel/btf/vmlinux";
constexpr const char* libbpfName = "libbpf.so.1";

// What a walk of the kernel's types finds; `opened` the errno where they
// cannot be opened. The types are mapped where the kernel lets them be
// (Linux 6.16): no copy of their 6 MB; otherwise read.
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

// Whether only root can have written `path`: a regular file (not a link),
// owned by root and writable by nobody else, in a folder of the same kind.
bool onlyRootWrites(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  const std::string parent = path.substr(0, path.rfind('/') + 1);
  auto rootsAlone = [](const struct stat& s) { return s.st_uid == 0 && (s.st_mode & 022) == 0; };
  return !parent.empty() && ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
         rootsAlone(file) && ::stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
         rootsAlone(folder);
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

// The functions of libbpf.so.1 that the load calls, each resolved by name;
// the library is never closed (the process's programs came from it).
struct Libbpf {
  decltype(&::libbpf_set_print) setPrint = nullptr;
  decltype(&::libbpf_set_memlock_rlim) setMemlockLimit = nullptr;  // where libbpf has it
  decltype(&::bpf_object__open_mem) openMemory = nullptr;
  decltype(&::bpf_object__find_program_by_name) findProgram = nullptr;
  decltype(&::bpf_program__set_autoload) setAutoload = nullptr;
  decltype(&::bpf_object__find_map_by_name) findMap = nullptr;
  decltype(&::bpf_map__set_initial_value) setInitialValue = nullptr;
  decltype(&::bpf_object__load) load = nullptr;
  decltype(&::bpf_program__fd) programDescriptor = nullptr;
  decltype(&::bpf_object__close) close = nullptr;
};

// libbpf.so.1 opened and each function found; an error naming what failed.
Error openLibbpf(Libbpf& libbpf) {
  void* library = ::dlopen(libbpfName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return loadError(std::string(libbpfName) + " (Debian: libbpf1) cannot be opened: " +
                         (why != nullptr ? why : "no reason given"),
                     0);
  }
  // libbpf 1.1 has no libbpf_set_memlock_rlim among its exports, and raises
  // RLIMIT_MEMLOCK only on a kernel that does not count the programs'
  // memory against the memory cgroup (before 5.11, which does not load).
  libbpf.setMemlockLimit = reinterpret_cast<decltype(libbpf.setMemlockLimit)>(
      ::dlsym(library, "libbpf_set_memlock_rlim"));
  const std::pair<void*, const char*> functions[] = {
      {&libbpf.setPrint, "libbpf_set_print"},
      {&libbpf.openMemory, "bpf_object__open_mem"},
      {&libbpf.findProgram, "bpf_object__find_program_by_name"},
      {&libbpf.setAutoload, "bpf_program__set_autoload"},
      {&libbpf.findMap, "bpf_object__find_map_by_name"},
      {&libbpf.setInitialValue, "bpf_map__set_initial_value"},
      {&libbpf.load, "bpf_object__load"},
      {&libbpf.programDescriptor, "bpf_program__fd"},
      {&libbpf.close, "bpf_object__close"},
  };
  for (const auto& [pointer, name] : functions) {
    void* found = ::dlsym(library, name);
    if (found == nullptr) return loadError(std::string(libbpfName) + " has no " + name, 0);
    // Each member is a pointer to a function, of the size of an object pointer on ELF.
    std::memcpy(pointer, &found, sizeof found);
  }
  return {};
}

int discard(enum libbpf_print_level, const char*, va_list) { return 0; }

// libbpf's print function set to `print` while this lives, the one before
// put back after.
class LibbpfPrint {
 public:
  LibbpfPrint(const Libbpf& libbpf, libbpf_print_fn_t print)
      : libbpf_(libbpf), before_(libbpf.setPrint(print)) {}
  ~LibbpfPrint() { libbpf_.setPrint(before_); }
  LibbpfPrint(const LibbpfPrint&) = delete;
  LibbpfPrint& operator=(const LibbpfPrint&) = delete;

 private:
  const Libbpf& libbpf_;
  libbpf_print_fn_t before_;
};

// The programs' names in the object (iterators.bpf.c), as bpftool prog
// show lists them, by the Program they are.
constexpr const char* programNames[] = {
    "iphelper_owners", "iphelper_tcp4", "iphelper_tcp6", "iphelper_tcp",
    "iphelper_udp4",   "iphelper_udp6", "iphelper_udp",
};

// The program's read-only data: the skeleton's, which the programs read.
struct Rodata {
  std::uint32_t socketAllocId = 0;
};
static_assert(sizeof(Rodata) == sizeof(*std::declval<iterators&>().rodata));

// The object opened with `keptTypes` (or none) and loaded with the programs
// that `wanted` needs; each program's descriptor is a copy of the object's
// own, and the object is closed: libbpf's copy of the kernel's types and of
// the object goes, and the process holds the programs alone. The errno where
// opening or loading fails.
int loadPrograms(const Libbpf& libbpf, const std::string& keptTypes, bool bothFamilies,
                 const KernelFacts& facts, const Qualification& wanted,
                 std::array<int, std::size(programNames)>& programs) {
  std::size_t bytes = 0;
  const void* object = iterators__elf_bytes(&bytes);
  bpf_object_open_opts options{};
  options.sz = sizeof options;
  options.object_name = "iphelper";
  if (!keptTypes.empty()) options.btf_custom_path = keptTypes.c_str();
  struct bpf_object* opened = libbpf.openMemory(object, bytes, &options);
  // libbpf 1.0 and later answer null with errno set.
  if (opened == nullptr) return errno != 0 ? errno : EINVAL;
  int error = 0;
  std::array<struct bpf_program*, std::size(programNames)> found{};
  for (std::size_t p = 0; p < found.size() && error == 0; ++p) {
    found[p] = libbpf.findProgram(opened, programNames[p]);
    if (found[p] == nullptr) error = ENOENT;
  }
  // Programs whose tables do not qualify are not loaded: their verification
  // costs time, and an older kernel may refuse them.
  for (std::size_t p = 1; p < found.size() && error == 0; ++p) {
    const std::string_view name = programNames[p];
    const bool tcp = name.starts_with("iphelper_tcp");
    const bool oneFamily = name.ends_with('4') || name.ends_with('6');
    error = -libbpf.setAutoload(
        found[p], (tcp ? wanted.tcpTables : wanted.udpTables) && (oneFamily || bothFamilies));
  }
  const Rodata rodata{facts.btf.socketAllocId};
  struct bpf_map* readOnly = error == 0 ? libbpf.findMap(opened, ".rodata") : nullptr;
  if (error == 0 && readOnly == nullptr) error = ENOENT;
  if (error == 0) error = -libbpf.setInitialValue(readOnly, &rodata, sizeof rodata);
  if (error == 0) error = -libbpf.load(opened);
  for (std::size_t p = 0; p < found.size() && error == 0; ++p) {
    const int descriptor = libbpf.programDescriptor(found[p]);
    if (descriptor < 0) continue;  // not loaded: its table does not qualify
    programs[p] = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (programs[p] < 0) error = errno;
  }
  libbpf.close(opened);
  if (error != 0) {
    for (int& program : programs) {
      if (program >= 0) ::close(program);
      program = -1;
    }
  }
  return error;
}

}  // namespace

Error Iterators::load(const LoadOptions& options) {
  static_assert(programCount == std::size(programNames));
  if (tried_) return loadError_;
  tried_ = true;
  utsname names{};
  const auto version = ::uname(&names) == 0 ? parseRelease(names.release) : std::nullopt;
  if (!version) return loadError_ = loadError("the kernel's release is not understood", 0);
  facts_.version = *version;
  if (!mayLoad(facts_.version)) {
    return loadError_ =
               loadError("the kernel is older than 5.11, whose helpers the programs call", 0);
  }
  // The programs attach by the kernel's types: without them no load can be.
  int typesOpened = 0;
  facts_.btf = probeKernelTypes(typesOpened);
  if (typesOpened != 0) {
    return loadError_ = loadError(std::string("the kernel's type information (") + kernelTypesPath +
                                      ") cannot be opened",
                                  typesOpened);
  }
  Libbpf libbpf;
  if (Error err = openLibbpf(libbpf)) return loadError_ = err;
  const Qualification wanted = qualify(facts_, true);
  const LibbpfPrint quiet(libbpf, discard);
  // No raise of RLIMIT_MEMLOCK, which is the process's: kernels since 5.11
  // count the programs' memory against the memory cgroup instead.
  if (libbpf.setMemlockLimit != nullptr) static_cast<void>(libbpf.setMemlockLimit(0));
  int error = ENOENT;
  if (!options.keptTypes.empty() && onlyRootWrites(options.keptTypes)) {
    // Kept types that do not fit (made for another build of the programs)
    // fail the load, which is tried again with the kernel's own.
    error =
        loadPrograms(libbpf, options.keptTypes, options.bothFamilies, facts_, wanted, programs_);
    usedKeptTypes_ = error == 0;
  }
  if (error != 0) {
    error = loadPrograms(libbpf, {}, options.bothFamilies, facts_, wanted, programs_);
  }
  if (error != 0) return loadError_ = loadError("loading the programs", error);
  qualification_ = wanted;
  return {};
}

}  // namespace iphelper::platform::bpf
