#pragma once

/* Internal to the kernel iterators' load (load.cpp): the light skeleton's
 * load, in C as the generated skeleton is. */

#ifdef __cplusplus
extern "C" {
#endif

/* The programs of iterators.bpf.c, in the order of their descriptors in
 * iphelper_load_programs's `programs`. */
enum { iphelper_programs = 15 };

/* Loads the programs with `socket_alloc_id` as their read-only datum:
 * programs[] gets the descriptors of iphelper_owners, iphelper_tcp4,
 * iphelper_tcp6, iphelper_tcp, iphelper_udp4, iphelper_udp6, iphelper_udp,
 * iphelper_o_tcp4, iphelper_o_tcp6, iphelper_o_udp4, iphelper_o_udp6,
 * iphelper_n_tcp4, iphelper_n_tcp6, iphelper_n_udp4 and iphelper_n_udp6
 * (close-on-exec, the caller's to close), and 0 is returned; or an errno,
 * with nothing left open. */
int iphelper_load_programs(unsigned socket_alloc_id, int programs[iphelper_programs]);

#ifdef __cplusplus
}
#endif
