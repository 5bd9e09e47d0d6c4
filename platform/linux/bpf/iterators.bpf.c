// SPDX-License-Identifier: MIT OR GPL-2.0
// Copyright (c) 2026 The iphelper developers

// The kernel's iterators over the sockets of the reader's network namespace
// (iter/tcp, iter/udp) and over the open files of the reader's pid namespace
// (iter/task_file), each writing fixed records (iterator_records.h) that the
// loader reads. The programs only read: they write nothing but their records
// into the iterator's own buffer, and read kernel memory only through the
// pointers that the iterators and helpers hand them, never with
// bpf_probe_read_kernel. The kernel loads only GPL-compatible programs, hence
// the dual licence.

#include "kernel_types.bpf.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "iterator_records.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

// Linux 6.2's cast of a pointer to another type, for reading only: a
// socket's inode is beside it in one allocation (struct socket_alloc). The
// first kernel that loads the programs (qualification.h) has it.
extern void *bpf_rdonly_cast(const void *object, __u32 btf_id) __ksym;

// The kernel's type id of struct socket_alloc, set by the loader before the
// load (from its walk of the kernel's types, which also tells whether the
// tables qualify), so that the verifier reads it as the constant the cast
// needs.
const volatile __u32 socket_alloc_id = 0;

// The inode of a full socket, as sock_diag gives it (SOCK_INODE); 0 for a
// socket without one (still being made, or already closing).
static __always_inline __u32 socketInode(const struct sock *sk) {
  const struct socket *socket = sk->sk_socket;
  if (!socket) return 0;
  const struct socket_alloc *both = bpf_rdonly_cast(socket, socket_alloc_id);
  return (__u32)both->vfs_inode.i_ino;
}

// Both ends of `common`, as its family keeps them.
static __always_inline void ends(const struct sock_common *common,
                                 struct iphelper_socket_record *record) {
  if (record->family == AF_INET) {
    __builtin_memcpy(record->local, &common->skc_rcv_saddr, 4);
    __builtin_memcpy(record->remote, &common->skc_daddr, 4);
  } else {
    __u32 local[4], remote[4];
    for (int i = 0; i < 4; ++i) {
      local[i] = common->skc_v6_rcv_saddr.in6_u.u6_addr32[i];
      remote[i] = common->skc_v6_daddr.in6_u.u6_addr32[i];
    }
    __builtin_memcpy(record->local, local, 16);
    __builtin_memcpy(record->remote, remote, 16);
  }
  record->local_port = common->skc_num;
  record->remote_port = __builtin_bswap16(common->skc_dport);
  record->interface = common->skc_bound_dev_if;
}

static __always_inline int writeRecord(struct bpf_iter_meta *meta,
                                       struct iphelper_socket_record *record) {
  bpf_seq_write(meta->seq, record, sizeof *record);
  return 0;
}

// One socket of the TCP tables (listening, established with TIME_WAIT, and
// the request sockets of listeners), of `family` only, or of both families
// for AF_UNSPEC: each walk visits every bucket of the tables, which costs as
// much as the sockets of a small namespace, so that a reader of both
// families walks once. States as sock_diag names them: a request socket
// SYN_RECV, a TIME_WAIT socket by its substate (TIME_WAIT, or FIN_WAIT2 for
// an orphan that waits for its peer's FIN); neither has an inode. Fills
// `record` and answers the kind of socket it is (IPHELPER_FULL_TCP, with
// `*full` its tcp_sock, or IPHELPER_MINI_TCP), or 0 for one that the read
// leaves out.
static __always_inline unsigned int tcpRecord(struct bpf_iter__tcp *ctx, unsigned short family,
                                              struct iphelper_socket_record *record,
                                              const struct tcp_sock **full) {
  const struct sock_common *common = ctx->sk_common;
  if (!common || (family != AF_UNSPEC && common->skc_family != family)) return 0;
  record->family = common->skc_family;
  ends(common, record);
  const unsigned char state = common->skc_state;
  if (state == TCP_NEW_SYN_RECV) {
    record->state = TCP_SYN_RECV;
    return IPHELPER_MINI_TCP;
  }
  if (state == TCP_TIME_WAIT) {
    const struct tcp_timewait_sock *timeWait = bpf_skc_to_tcp_timewait_sock((void *)common);
    if (!timeWait) return 0;
    record->state = timeWait->tw_sk.tw_substate;
    return IPHELPER_MINI_TCP;
  }
  const struct tcp_sock *tcp = bpf_skc_to_tcp_sock((void *)common);
  if (!tcp) return 0;
  record->state = state;
  record->inode = socketInode(&tcp->inet_conn.icsk_inet.sk);
  *full = tcp;
  return IPHELPER_FULL_TCP;
}

static __always_inline int tcpSocket(struct bpf_iter__tcp *ctx, unsigned short family) {
  struct iphelper_socket_record record = {};
  const struct tcp_sock *tcp = 0;
  if (!tcpRecord(ctx, family, &record, &tcp)) return 0;
  return writeRecord(ctx->meta, &record);
}

// Whether the running kernel has each field that the numbers are computed
// from. A read that the guard leaves out is never made, and the load
// relocates it to nothing, so that a kernel which renamed or dropped one of
// them still loads every program: its statistics programs' records say so
// (IPHELPER_NO_FIELDS), and tables with numbers are read the netlink way.
#define HAS(field) bpf_core_field_exists(field)
static __always_inline bool tcpFieldsExist(const struct tcp_sock *tcp) {
  const struct sock *sk = &tcp->inet_conn.icsk_inet.sk;
  return HAS(sk->sk_ack_backlog) && HAS(sk->sk_max_ack_backlog) && HAS(tcp->rcv_nxt) &&
         HAS(tcp->copied_seq) && HAS(tcp->write_seq) && HAS(tcp->snd_una) && HAS(tcp->snd_nxt) &&
         HAS(tcp->bytes_acked) && HAS(tcp->bytes_received) && HAS(tcp->segs_out) &&
         HAS(tcp->segs_in) && HAS(tcp->total_retrans) && HAS(tcp->srtt_us) && HAS(tcp->mdev_us) &&
         HAS(tcp->rtt_min) && HAS(tcp->snd_cwnd) && HAS(tcp->mss_cache) && HAS(tcp->snd_wnd) &&
         HAS(tcp->rate_delivered) && HAS(tcp->rate_interval_us) && HAS(tcp->chrono_stat) &&
         HAS(tcp->chrono_start) && HAS(tcp->chrono_type);
}

static __always_inline bool udpFieldsExist(const struct udp_sock *udp) {
  const struct sock *sk = &udp->inet.sk;
  return HAS(sk->sk_backlog.rmem_alloc) && HAS(sk->sk_wmem_alloc) && HAS(udp->forward_deficit);
}
#undef HAS

// As tcpSocket, with the fields of a full socket that tcp_get_info() and
// tcp_diag's queues are computed from; the iterator holds the socket's lock
// while the program runs, as tcp_get_info() does. A TIME_WAIT or request
// socket has none: sock_diag gives it queues of 0 and no tcp_info.
static __always_inline int tcpNumbers(struct bpf_iter__tcp *ctx, unsigned short family) {
  struct iphelper_numbers_record record = {};
  const struct tcp_sock *tcp = 0;
  record.kind = tcpRecord(ctx, family, &record.socket, &tcp);
  if (!record.kind) return 0;
  if (record.kind == IPHELPER_FULL_TCP && tcp && !tcpFieldsExist(tcp)) {
    record.kind = IPHELPER_NO_FIELDS;
  } else if (record.kind == IPHELPER_FULL_TCP && tcp) {
    const struct sock *sk = &tcp->inet_conn.icsk_inet.sk;
    record.ack_backlog = sk->sk_ack_backlog;
    record.max_ack_backlog = sk->sk_max_ack_backlog;
    record.rcv_nxt = tcp->rcv_nxt;
    record.copied_seq = tcp->copied_seq;
    record.write_seq = tcp->write_seq;
    record.snd_una = tcp->snd_una;
    record.snd_nxt = tcp->snd_nxt;
    record.bytes_acked = tcp->bytes_acked;
    record.bytes_received = tcp->bytes_received;
    record.segs_out = tcp->segs_out;
    record.segs_in = tcp->segs_in;
    record.total_retrans = tcp->total_retrans;
    record.srtt_us = tcp->srtt_us;
    record.mdev_us = tcp->mdev_us;
    record.min_rtt = tcp->rtt_min.s[0].v;
    record.snd_cwnd = tcp->snd_cwnd;
    record.mss_cache = tcp->mss_cache;
    record.snd_wnd = tcp->snd_wnd;
    record.rate_delivered = tcp->rate_delivered;
    record.rate_interval_us = tcp->rate_interval_us;
    for (int i = 0; i < 3; ++i) record.chrono_stat[i] = tcp->chrono_stat[i];
    // tcp_jiffies32, as tcp_get_info() takes it.
    record.chrono_elapsed = (__u32)bpf_jiffies64() - tcp->chrono_start;
    record.chrono_type = (unsigned char)BPF_CORE_READ_BITFIELD(tcp, chrono_type);
  }
  bpf_seq_write(ctx->meta->seq, &record, sizeof record);
  return 0;
}

// One UDP socket of `family` (AF_UNSPEC: both) into `record`; the socket,
// or null for one that the read leaves out.
static __always_inline const struct udp_sock *udpRecord(struct bpf_iter__udp *ctx,
                                                        unsigned short family,
                                                        struct iphelper_socket_record *record) {
  const struct udp_sock *udp = ctx->udp_sk;
  if (!udp) return 0;
  const struct sock *sk = &udp->inet.sk;
  const unsigned short own = sk->__sk_common.skc_family;
  if (family != AF_UNSPEC && own != family) return 0;
  record->family = own;
  ends(&sk->__sk_common, record);
  record->state = sk->__sk_common.skc_state;
  record->inode = socketInode(sk);
  return udp;
}

static __always_inline int udpSocket(struct bpf_iter__udp *ctx, unsigned short family) {
  struct iphelper_socket_record record = {};
  if (!udpRecord(ctx, family, &record)) return 0;
  return writeRecord(ctx->meta, &record);
}

// As udpSocket, with the fields of udp_diag's queues.
static __always_inline int udpNumbers(struct bpf_iter__udp *ctx, unsigned short family) {
  struct iphelper_numbers_record record = {};
  const struct udp_sock *udp = udpRecord(ctx, family, &record.socket);
  if (!udp) return 0;
  const struct sock *sk = &udp->inet.sk;
  record.kind = IPHELPER_UDP;
  if (!udpFieldsExist(udp)) {
    record.kind = IPHELPER_NO_FIELDS;
    bpf_seq_write(ctx->meta->seq, &record, sizeof record);
    return 0;
  }
  record.rmem_alloc = (__u32)sk->sk_backlog.rmem_alloc.counter;
  record.wmem_alloc = (__u32)sk->sk_wmem_alloc.refs.counter;
  record.forward_deficit = (__u32)udp->forward_deficit;
  bpf_seq_write(ctx->meta->seq, &record, sizeof record);
  return 0;
}

SEC("iter/tcp")
int iphelper_tcp4(struct bpf_iter__tcp *ctx) { return tcpSocket(ctx, AF_INET); }

SEC("iter/tcp")
int iphelper_tcp6(struct bpf_iter__tcp *ctx) { return tcpSocket(ctx, AF_INET6); }

SEC("iter/tcp")
int iphelper_tcp(struct bpf_iter__tcp *ctx) { return tcpSocket(ctx, AF_UNSPEC); }

SEC("iter/udp")
int iphelper_udp4(struct bpf_iter__udp *ctx) { return udpSocket(ctx, AF_INET); }

SEC("iter/udp")
int iphelper_udp6(struct bpf_iter__udp *ctx) { return udpSocket(ctx, AF_INET6); }

SEC("iter/udp")
int iphelper_udp(struct bpf_iter__udp *ctx) { return udpSocket(ctx, AF_UNSPEC); }

// The tables with each socket's numbers, of one family each.
SEC("iter/tcp")
int iphelper_n_tcp4(struct bpf_iter__tcp *ctx) { return tcpNumbers(ctx, AF_INET); }

SEC("iter/tcp")
int iphelper_n_tcp6(struct bpf_iter__tcp *ctx) { return tcpNumbers(ctx, AF_INET6); }

SEC("iter/udp")
int iphelper_n_udp4(struct bpf_iter__udp *ctx) { return udpNumbers(ctx, AF_INET); }

SEC("iter/udp")
int iphelper_n_udp6(struct bpf_iter__udp *ctx) { return udpNumbers(ctx, AF_INET6); }

// The pid of `task` as the reading thread's pid namespace numbers it, or 0
// where that namespace does not see it: its number at the reader's level, if
// its pid is in the reader's namespace there. The level is a constant in each
// case, as the verifier reads a struct's members only at constant offsets.
#define PID_AT(n)                                                                 \
  do {                                                                            \
    if (level == (n)) {                                                           \
      if (pid->level < (n) || pid->numbers[n].ns != own->numbers[n].ns) return 0; \
      return pid->numbers[n].nr;                                                  \
    }                                                                             \
  } while (0)

static __always_inline __u32 pidAsReaderSees(const struct task_struct *task) {
  const struct pid *own = bpf_get_current_task_btf()->thread_pid;
  const struct pid *pid = task->thread_pid;
  if (!own || !pid) return 0;
  const unsigned int level = own->level;
  PID_AT(0);
  PID_AT(1);
  PID_AT(2);
  PID_AT(3);
  PID_AT(4);
  PID_AT(5);
  PID_AT(6);
  PID_AT(7);
  PID_AT(8);
  PID_AT(9);
  PID_AT(10);
  PID_AT(11);
  PID_AT(12);
  PID_AT(13);
  PID_AT(14);
  PID_AT(15);
  PID_AT(16);
  PID_AT(17);
  PID_AT(18);
  PID_AT(19);
  PID_AT(20);
  PID_AT(21);
  PID_AT(22);
  PID_AT(23);
  PID_AT(24);
  PID_AT(25);
  PID_AT(26);
  PID_AT(27);
  PID_AT(28);
  PID_AT(29);
  PID_AT(30);
  PID_AT(31);
  PID_AT(32);
  return 0;
}

// Each socket descriptor of an IPv4 or IPv6 socket held by a thread-group
// leader, of `family` (AF_UNSPEC: both) and `type` (0: any) alone: a table's
// owners are its own family's and kind's, and a socket the walk leaves out
// costs no record. A thread with a file table of its own is skipped, as
// /proc/PID/fd lists the leader's table alone.
static __always_inline int ownersOf(struct bpf_iter__task_file *ctx, int family, short type) {
  const struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file || task->pid != task->tgid) return 0;
  const struct socket *socket = bpf_sock_from_file(file);
  if (!socket) return 0;
  // The family from the socket's operations, shared by all sockets of a
  // kind and so in the cache, rather than from each socket's struct sock.
  const int own = socket->ops->family;
  if (own != AF_INET && own != AF_INET6) return 0;
  if ((family != AF_UNSPEC && own != family) || (type != 0 && socket->type != type)) return 0;
  struct iphelper_owner_record record = {};
  record.pid = pidAsReaderSees(task);
  if (record.pid == 0) return 0;
  record.inode = (__u32)file->f_inode->i_ino;
  bpf_seq_write(ctx->meta->seq, &record, sizeof record);
  return 0;
}

SEC("iter/task_file")
int iphelper_owners(struct bpf_iter__task_file *ctx) { return ownersOf(ctx, AF_UNSPEC, 0); }

// The owners of each table's sockets: TCP's are stream sockets, UDP's
// datagram ones (a stream socket of another protocol, or a datagram one, that
// the walk hands over is no row of the table and goes unused).
SEC("iter/task_file")
int iphelper_o_tcp4(struct bpf_iter__task_file *ctx) { return ownersOf(ctx, AF_INET, SOCK_STREAM); }

SEC("iter/task_file")
int iphelper_o_tcp6(struct bpf_iter__task_file *ctx) {
  return ownersOf(ctx, AF_INET6, SOCK_STREAM);
}

SEC("iter/task_file")
int iphelper_o_udp4(struct bpf_iter__task_file *ctx) { return ownersOf(ctx, AF_INET, SOCK_DGRAM); }

SEC("iter/task_file")
int iphelper_o_udp6(struct bpf_iter__task_file *ctx) { return ownersOf(ctx, AF_INET6, SOCK_DGRAM); }
