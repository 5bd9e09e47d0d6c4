/* The runner of the kernel iterators' light skeleton, iterators.lskel.h, which
 * bpftool gen skeleton -L makes at build time and which includes this file by
 * the name of libbpf's own (<bpf/skel_internal.h>): the build puts this
 * folder before the system's, as Debian 12's libbpf-dev (1.1) has a runner of
 * another version than its bpftool's generator, whose calls it cannot take.
 * The project's own, written to libbpf's documented protocol: the skeleton's
 * data goes into a one-element array map, and its loader program (of type
 * BPF_PROG_TYPE_SYSCALL, sleepable) is loaded with that map and run once with
 * the skeleton as its context, in which it leaves the descriptors of the
 * programs and maps it made. The kernel relocates and resolves every type
 * itself: no type information is parsed in the process. Only bpf(2), mmap(2)
 * and the C library. C, as the generated skeleton is. */

#ifndef IPHELPER_BPF_SKEL_INTERNAL_H
#define IPHELPER_BPF_SKEL_INTERNAL_H

#include <errno.h>
#include <linux/bpf.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

/* What the loader program writes and reads: the layouts of libbpf's. */
struct bpf_map_desc {
  int map_fd;        /* made by the loader program */
  __u32 max_entries; /* for it */
  __aligned_u64 initial_value;
};
struct bpf_prog_desc {
  int prog_fd;
};
enum { BPF_SKEL_KERNEL = (1ULL << 0) };
struct bpf_loader_ctx {
  __u32 sz;
  __u32 flags;
  __u32 log_level;
  __u32 log_size;
  __u64 log_buf;
};
struct bpf_load_and_run_opts {
  struct bpf_loader_ctx *ctx;
  const void *data;
  const void *insns;
  __u32 data_sz;
  __u32 insns_sz;
  const char *errstr;
};

static inline int skel_sys_bpf(enum bpf_cmd cmd, union bpf_attr *attr, unsigned int size) {
  return (int)syscall(__NR_bpf, cmd, attr, size);
}

static inline void *skel_alloc(size_t size) { return calloc(1, size); }
static inline void skel_free(void *p) { free(p); }

/* A map's data before the load: anonymous memory that the loader program
 * copies from; after it, the map's own value mapped at the same place. The
 * generator's third argument (the map's entries, one for .rodata) changes
 * neither. */
static inline void *skel_prep_map_data(const void *value, size_t mapped, int entries, size_t size) {
  (void)entries;
  void *at = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return NULL;
  memcpy(at, value, size);
  return at;
}
static inline void *skel_finalize_map_data(const __u64 *initial, size_t mapped, int entries,
                                           int flags, int fd) {
  (void)entries;
  void *at = mmap((void *)(long)*initial, mapped, flags, MAP_SHARED | MAP_FIXED, fd, 0);
  return at == MAP_FAILED ? NULL : at;
}
static inline void skel_free_map_data(void *p, __u64 address, size_t mapped, int entries) {
  (void)address;
  (void)entries;
  if (p != NULL) munmap(p, mapped);
}

static inline int skel_closenz(int fd) { return fd > 0 ? close(fd) : -EINVAL; }

static inline int skel_link_create(int prog_fd, int target_fd, enum bpf_attach_type type) {
  union bpf_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.link_create.prog_fd = (__u32)prog_fd;
  attr.link_create.target_fd = (__u32)target_fd;
  attr.link_create.attach_type = type;
  return skel_sys_bpf(BPF_LINK_CREATE, &attr, sizeof attr);
}

/* Loads the loader program with its data and runs it: 0, or a negative
 * errno (also in errno) with `errstr` saying which step failed. */
static inline int bpf_load_and_run(struct bpf_load_and_run_opts *opts) {
  union bpf_attr attr;
  int data = -1, loader = -1, err = 0;
  const int key = 0;
  memset(&attr, 0, sizeof attr);
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  memcpy(attr.map_name, "__loader.map", sizeof "__loader.map");
  attr.key_size = 4;
  attr.value_size = opts->data_sz;
  attr.max_entries = 1;
  data = skel_sys_bpf(BPF_MAP_CREATE, &attr, sizeof attr);
  if (data < 0) {
    opts->errstr = "failed to create loader map";
    err = -errno;
    goto out;
  }
  memset(&attr, 0, sizeof attr);
  attr.map_fd = (__u32)data;
  attr.key = (__u64)(long)&key;
  attr.value = (__u64)(long)opts->data;
  if (skel_sys_bpf(BPF_MAP_UPDATE_ELEM, &attr, sizeof attr) < 0) {
    opts->errstr = "failed to update loader map";
    err = -errno;
    goto out;
  }
  memset(&attr, 0, sizeof attr);
  attr.prog_type = BPF_PROG_TYPE_SYSCALL;
  attr.insns = (__u64)(long)opts->insns;
  attr.insn_cnt = opts->insns_sz / sizeof(struct bpf_insn);
  attr.license = (__u64)(long)"Dual BSD/GPL";
  memcpy(attr.prog_name, "__loader.prog", sizeof "__loader.prog");
  attr.fd_array = (__u64)(long)&data;
  attr.log_level = opts->ctx->log_level;
  attr.log_size = opts->ctx->log_size;
  attr.log_buf = opts->ctx->log_buf;
  attr.prog_flags = BPF_F_SLEEPABLE;
  loader = skel_sys_bpf(BPF_PROG_LOAD, &attr, sizeof attr);
  if (loader < 0) {
    opts->errstr = "failed to load loader prog";
    err = -errno;
    goto out;
  }
  memset(&attr, 0, sizeof attr);
  attr.test.prog_fd = (__u32)loader;
  attr.test.ctx_in = (__u64)(long)opts->ctx;
  attr.test.ctx_size_in = opts->ctx->sz;
  if (skel_sys_bpf(BPF_PROG_RUN, &attr, sizeof attr) < 0) {
    opts->errstr = "failed to execute loader prog";
    err = -errno;
  } else if ((int)attr.test.retval < 0) {
    opts->errstr = "failed to execute loader prog";
    err = (int)attr.test.retval;
    errno = -err;
  }
out:
  if (data >= 0) close(data);
  if (loader >= 0) close(loader);
  return err;
}

#endif
