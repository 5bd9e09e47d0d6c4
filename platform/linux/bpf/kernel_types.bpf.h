/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/* Copyright (c) 2026 The iphelper developers */

/* The kernel types that iterators.bpf.c reads, and only the members it reads.
 * Each is marked preserve_access_index, so clang records every access as a
 * CO-RE relocation and libbpf moves it to where the running kernel's BTF
 * (/sys/kernel/btf/vmlinux) keeps that member; a member that the kernel does
 * not have fails the load, but for the statistics programs' (iterators.bpf.c,
 * tcpFieldsExist and udpFieldsExist), whose reads are guarded. Members
 * inside anonymous unions and structs of the kernel's types are found there
 * by name. */

#pragma once

typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef signed char __s8;
typedef short __s16;
typedef int __s32;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
#define true 1
#define false 0

enum {
  AF_UNSPEC = 0,
  AF_INET = 2,
  AF_INET6 = 10,
};

/* include/linux/net.h */
enum {
  SOCK_STREAM = 1,
  SOCK_DGRAM = 2,
};

/* include/net/tcp_states.h */
enum {
  TCP_SYN_RECV = 3,
  TCP_LISTEN = 10,
  TCP_TIME_WAIT = 6,
  TCP_NEW_SYN_RECV = 12,
};

/* The deepest pid namespace (include/linux/pid_namespace.h). */
#define MAX_PID_NS_LEVEL 32

struct seq_file;

struct bpf_iter_meta {
  struct seq_file *seq;
} __attribute__((preserve_access_index));

struct in6_addr {
  union {
    __u32 u6_addr32[4];
  } in6_u;
} __attribute__((preserve_access_index));

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  volatile unsigned char skc_state;
  int skc_bound_dev_if;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));

struct inode {
  unsigned long i_ino;
} __attribute__((preserve_access_index));

struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));

struct sock;

struct proto_ops {
  int family;
} __attribute__((preserve_access_index));

struct socket {
  short type;
  struct file *file;
  struct sock *sk;
  const struct proto_ops *ops;
} __attribute__((preserve_access_index));

/* A socket and its inode, in one allocation of sockfs. */
struct socket_alloc {
  struct socket socket;
  struct inode vfs_inode;
} __attribute__((preserve_access_index));

typedef struct {
  int counter;
} __attribute__((preserve_access_index)) atomic_t;

typedef struct refcount_struct {
  atomic_t refs;
} __attribute__((preserve_access_index)) refcount_t;

/* The anonymous struct of struct sock that holds sk_rmem_alloc (a macro for
 * sk_backlog.rmem_alloc): CO-RE matches a member's struct by its kind, not
 * its name. */
struct sock_backlog {
  atomic_t rmem_alloc;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
  struct sock_backlog sk_backlog;
  refcount_t sk_wmem_alloc;
  __u32 sk_ack_backlog;
  __u32 sk_max_ack_backlog;
  struct socket *sk_socket;
} __attribute__((preserve_access_index));

struct inet_sock {
  struct sock sk;
} __attribute__((preserve_access_index));

struct inet_connection_sock {
  struct inet_sock icsk_inet;
} __attribute__((preserve_access_index));

/* include/linux/win_minmax.h: the best sample first. */
struct minmax_sample {
  __u32 t;
  __u32 v;
} __attribute__((preserve_access_index));

struct minmax {
  struct minmax_sample s[3];
} __attribute__((preserve_access_index));

/* The fields that tcp_get_info() (net/ipv4/tcp.c) and tcp_diag's queues read.
 * chrono_type is a bitfield in some kernels (u8 chrono_type:2) and a byte in
 * others: read with BPF_CORE_READ_BITFIELD, which takes either. */
struct tcp_sock {
  struct inet_connection_sock inet_conn;
  __u32 rcv_nxt;
  __u32 copied_seq;
  __u32 write_seq;
  __u32 snd_una;
  __u32 snd_nxt;
  __u64 bytes_acked;
  __u64 bytes_received;
  __u32 segs_out;
  __u32 segs_in;
  __u32 total_retrans;
  __u32 srtt_us;
  __u32 mdev_us;
  struct minmax rtt_min;
  __u32 snd_cwnd;
  __u32 mss_cache;
  __u32 snd_wnd;
  __u32 rate_delivered;
  __u32 rate_interval_us;
  __u8 chrono_type;
  __u32 chrono_start;
  __u32 chrono_stat[3];
} __attribute__((preserve_access_index));

struct udp_sock {
  struct inet_sock inet;
  int forward_deficit;
} __attribute__((preserve_access_index));

struct inet_timewait_sock {
  struct sock_common __tw_common;
  unsigned char tw_substate;
} __attribute__((preserve_access_index));

struct tcp_timewait_sock {
  struct inet_timewait_sock tw_sk;
} __attribute__((preserve_access_index));

struct pid_namespace;

struct upid {
  int nr;
  struct pid_namespace *ns;
} __attribute__((preserve_access_index));

struct pid {
  unsigned int level;
  struct upid numbers[];
} __attribute__((preserve_access_index));

struct task_struct {
  int pid;
  int tgid;
  struct pid *thread_pid;
} __attribute__((preserve_access_index));

struct bpf_iter__task_file {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
  __u32 fd;
  struct file *file;
} __attribute__((preserve_access_index));

struct bpf_iter__tcp {
  struct bpf_iter_meta *meta;
  struct sock_common *sk_common;
} __attribute__((preserve_access_index));

struct bpf_iter__udp {
  struct bpf_iter_meta *meta;
  struct udp_sock *udp_sk;
} __attribute__((preserve_access_index));
