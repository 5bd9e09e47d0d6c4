// iterators_load [KEPT_TYPES]: loads the kernel iterators as a caller of the
// library would, for the tests that run it where the load must fail (without
// capabilities, in a user namespace, without the kernel's type information,
// under a seccomp filter). Prints "loaded" and what qualifies, then reads the
// owners once; or "not loaded: " and the error. Exit status 0 when loaded and
// read, 1 when not loaded, 2 when a read failed.

#include <cstdio>
#include <cstring>

#include "platform/linux/bpf/iterators.h"

int main(int argc, char** argv) {
  iphelper::platform::bpf::Iterators iterators;
  iphelper::platform::bpf::LoadOptions options;
  if (argc > 1) options.keptTypes = argv[1];
  const auto err = iterators.load(options);
  if (err) {
    std::printf("not loaded: %.*s\n", static_cast<int>(err.text().size()), err.text().data());
    return 1;
  }
  const auto& q = iterators.qualification();
  std::size_t owners = 0;
  const int read = iterators.readOwners([&owners](std::uint32_t, std::uint32_t) { ++owners; });
  std::printf(
      "loaded: owners %d, tcp tables %d, udp tables %d, kept types %d; %zu owners read%s%s\n",
      q.owners, q.tcpTables, q.udpTables, iterators.usedKeptTypes(), owners,
      read != 0 ? ", then " : "", read != 0 ? std::strerror(read) : "");
  return read == 0 ? 0 : 2;
}
