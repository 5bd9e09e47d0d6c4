// iterators_start: a process that could load the kernel iterators and does
// not, to measure what linking libbpf (with libelf and zlib) adds to every
// start: built with them linked in (iterators_start) and with the shared
// libraries (iterators_start_shared), timed by bench/iterators.

#include "platform/linux/bpf/iterators.h"

int main(int argc, char**) {
  iphelper::platform::bpf::Iterators iterators;
  // Never true when run as the bench runs it: the loader stays linked in.
  if (argc > 100) return iterators.load() ? 1 : 0;
  return iterators.loaded() ? 1 : 0;
}
