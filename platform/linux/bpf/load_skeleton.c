/* The light skeleton's load (iterators.lskel.h, made by bpftool gen skeleton
 * -L at build time, with the runner of skeleton/bpf/skel_internal.h). */

#include "load_skeleton.h"

#include <errno.h>

#include "iterators.lskel.h"

int iphelper_load_programs(unsigned socket_alloc_id, int programs[iphelper_programs]) {
  struct iterators *skel = iterators__open();
  if (skel == NULL) return errno != 0 ? errno : ENOMEM;
  skel->rodata->socket_alloc_id = socket_alloc_id;
  const int loaded = iterators__load(skel);
  if (loaded != 0) {
    const int error = loaded < 0 ? -loaded : EINVAL;
    iterators__destroy(skel);
    return error;
  }
  /* The descriptors go to the caller, who keeps them: the skeleton closes
   * the rest (its read-only map, whose value the programs keep). */
  int *const taken[iphelper_programs] = {
      &skel->progs.iphelper_owners.prog_fd, &skel->progs.iphelper_tcp4.prog_fd,
      &skel->progs.iphelper_tcp6.prog_fd,   &skel->progs.iphelper_tcp.prog_fd,
      &skel->progs.iphelper_udp4.prog_fd,   &skel->progs.iphelper_udp6.prog_fd,
      &skel->progs.iphelper_udp.prog_fd,    &skel->progs.iphelper_o_tcp4.prog_fd,
      &skel->progs.iphelper_o_tcp6.prog_fd, &skel->progs.iphelper_o_udp4.prog_fd,
      &skel->progs.iphelper_o_udp6.prog_fd, &skel->progs.iphelper_n_tcp4.prog_fd,
      &skel->progs.iphelper_n_tcp6.prog_fd, &skel->progs.iphelper_n_udp4.prog_fd,
      &skel->progs.iphelper_n_udp6.prog_fd,
  };
  for (int p = 0; p < iphelper_programs; ++p) {
    programs[p] = *taken[p];
    *taken[p] = 0;
  }
  iterators__destroy(skel);
  return 0;
}
