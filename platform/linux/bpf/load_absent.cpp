// The load in a build that left the kernel iterators out (no clang, bpftool
// or libbpf-dev where it was configured): it says so, and every call reads
// the netlink and /proc way.

#include "platform/linux/bpf/iterators.h"

namespace iphelper::platform::bpf {

Error Iterators::load(const LoadOptions&) {
  tried_ = true;
  return loadError_ = Error(
             "kernel iterators: left out of this build, which had no clang, bpftool or libbpf-dev");
}

}  // namespace iphelper::platform::bpf
