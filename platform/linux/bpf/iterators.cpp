#include "platform/linux/bpf/iterators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "iterators.skel.h"
#include "platform/linux/bpf/iterator_records.h"
#include "platform/linux/kernel/descriptor.h"

namespace iphelper::platform::bpf {
namespace {

using kernel::Descriptor;

static_assert(sizeof(iphelper_socket_record) == 48);
static_assert(sizeof(iphelper_owner_record) == 8);

constexpr const char* kernelTypesPath = "/sys/kernel/btf/vmlinux";

// What a walk of the kernel's types finds. The types are mapped where the
// kernel lets them be (Linux 6.16): no copy of their 6 MB; otherwise read.
BtfFacts probeKernelTypes() {
  const Descriptor fd(::open(kernelTypesPath, O_RDONLY | O_CLOEXEC));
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

// The first line of a small file, without its line end; empty where it cannot be read.
std::string firstLine(const char* path) {
  const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::array<char, 128> text{};
  if (fd.get() < 0) return {};
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  if (got <= 0) return {};
  std::string_view line(text.data(), static_cast<std::size_t>(got));
  return std::string(line.substr(0, line.find('\n')));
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

int discard(enum libbpf_print_level, const char*, va_list) { return 0; }

// libbpf's print function set to `print` while this lives, the one before
// put back after.
class LibbpfPrint {
 public:
  explicit LibbpfPrint(libbpf_print_fn_t print) : before_(libbpf_set_print(print)) {}
  ~LibbpfPrint() { libbpf_set_print(before_); }
  LibbpfPrint(const LibbpfPrint&) = delete;
  LibbpfPrint& operator=(const LibbpfPrint&) = delete;

 private:
  libbpf_print_fn_t before_;
};

Error loadError(std::string_view what, int error) {
  std::string text = "kernel iterators: ";
  text += what;
  if (error != 0) {
    text += ": ";
    text += std::strerror(error);
  }
  return Error(std::move(text));
}

// The skeleton opened with `keptTypes` (or none) and loaded with the
// programs that `q` needs; null with the errno where either fails.
struct iterators* openAndLoad(const std::string& keptTypes, const KernelFacts& facts,
                              const Qualification& q, int& error) {
  bpf_object_open_opts options{};
  options.sz = sizeof options;
  if (!keptTypes.empty()) options.btf_custom_path = keptTypes.c_str();
  struct iterators* skeleton = iterators__open_opts(&options);
  if (skeleton == nullptr) {
    error = errno != 0 ? errno : EINVAL;
    return nullptr;
  }
  // Programs whose tables do not qualify are not loaded: their verification
  // costs time, and an older kernel may refuse them.
  const bool tcp = q.tcpTables, udp = q.udpTables;
  for (auto* program : {skeleton->progs.tcp4, skeleton->progs.tcp6, skeleton->progs.tcp})
    bpf_program__set_autoload(program, tcp);
  for (auto* program : {skeleton->progs.udp4, skeleton->progs.udp6, skeleton->progs.udp})
    bpf_program__set_autoload(program, udp);
  skeleton->rodata->socket_alloc_id = facts.btf.socketAllocId;
  const int loaded = iterators__load(skeleton);
  if (loaded != 0) {
    iterators__destroy(skeleton);
    error = loaded < 0 ? -loaded : EINVAL;
    return nullptr;
  }
  return skeleton;
}

// Reads the iterator of `program` to its end, handing `each` every whole
// record of `Record`. Returns 0 at the end, or the errno that stopped it.
template <class Record, class Each>
int readIterator(const struct bpf_program* program, const Each& each) {
  const Descriptor link(bpf_link_create(bpf_program__fd(program), 0, BPF_TRACE_ITER, nullptr));
  if (link.get() < 0) return errno;
  const Descriptor iterator(bpf_iter_create(link.get()));
  if (iterator.get() < 0) return errno;
  // One read takes what the iterator holds, up to its 32 KiB buffer; a
  // record that a short read cut is kept for the next.
  constexpr std::size_t bufferBytes = std::size_t{32} * 1024 + sizeof(Record);
  const auto buffer = std::make_unique<std::uint8_t[]>(bufferBytes);
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(iterator.get(), buffer.get() + kept, bufferBytes - kept);
    if (got < 0) {
      // EAGAIN: the kernel stopped after a million objects that wrote
      // nothing, keeping its place.
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (got == 0) return kept == 0 ? 0 : EPROTO;
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    const std::size_t whole = filled - filled % sizeof(Record);
    for (std::size_t at = 0; at < whole; at += sizeof(Record)) {
      Record record;
      std::memcpy(&record, buffer.get() + at, sizeof record);
      each(record);
    }
    kept = filled - whole;
    std::memmove(buffer.get(), buffer.get() + whole, kept);
  }
}

kernel::SocketRecord socketRecord(const iphelper_socket_record& from) {
  kernel::SocketRecord to;
  std::memcpy(to.local.data(), from.local, sizeof from.local);
  std::memcpy(to.remote.data(), from.remote, sizeof from.remote);
  to.localPort = from.local_port;
  to.remotePort = from.remote_port;
  to.interface = from.interface;
  to.inode = from.inode;
  to.state = from.state;
  to.family = from.family;
  return to;
}

}  // namespace

std::string keptTypesPath() {
  utsname names{};
  const std::string boot = firstLine("/proc/sys/kernel/random/boot_id");
  if (::uname(&names) != 0 || boot.empty()) return {};
  return std::string("/run/iphelper/btf/") + names.release + "-" + boot + ".btf";
}

Iterators::~Iterators() {
  if (skeleton_ != nullptr) iterators__destroy(skeleton_);
}

Error Iterators::load(const LoadOptions& options) {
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
  facts_.btf = probeKernelTypes();
  const Qualification wanted = qualify(facts_, true);
  const LibbpfPrint quiet(discard);
  int error = 0;
  if (!options.keptTypes.empty() && onlyRootWrites(options.keptTypes)) {
    // Kept types that do not fit (made for another build of the programs)
    // fail the load, which is tried again with the kernel's own.
    skeleton_ = openAndLoad(options.keptTypes, facts_, wanted, error);
    usedKeptTypes_ = skeleton_ != nullptr;
  }
  if (skeleton_ == nullptr) skeleton_ = openAndLoad({}, facts_, wanted, error);
  if (skeleton_ == nullptr) return loadError_ = loadError("loading the programs", error);
  qualification_ = wanted;
  return {};
}

int Iterators::readOwners(
    const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const {
  if (!qualification_.owners) return ENOTSUP;
  return readIterator<iphelper_owner_record>(
      skeleton_->progs.owners,
      [&each](const iphelper_owner_record& record) { each(record.inode, record.pid); });
}

int Iterators::readSockets(std::uint8_t protocol, std::uint8_t family, kernel::Sockets sockets,
                           const std::function<void(const kernel::SocketRecord&)>& each) const {
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) ||
      (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return EINVAL;
  const bool tcp = protocol == IPPROTO_TCP;
  if (!(tcp ? qualification_.tcpTables : qualification_.udpTables)) return ENOTSUP;
  const auto& p = skeleton_->progs;
  const struct bpf_program* program = family == AF_INET    ? (tcp ? p.tcp4 : p.udp4)
                                      : family == AF_INET6 ? (tcp ? p.tcp6 : p.udp6)
                                                           : (tcp ? p.tcp : p.udp);
  return readIterator<iphelper_socket_record>(
      program, [&each, sockets](const iphelper_socket_record& record) {
        if (kernel::takes(sockets, record.state)) each(socketRecord(record));
      });
}

}  // namespace iphelper::platform::bpf
