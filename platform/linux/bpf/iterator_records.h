/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/* Copyright (c) 2026 The iphelper developers */

/* The records that the programs of iterators.bpf.c write with bpf_seq_write,
 * read by the loader (iterators.cpp) as they come: the one layout for both,
 * in C that both compile. Little-endian numbers as the host keeps them. */

#pragma once

/* One socket of iter/tcp or iter/udp: 48 bytes. */
struct iphelper_socket_record {
  unsigned char local[16]; /* network order; IPv4 in the first 4 bytes */
  unsigned char remote[16];
  unsigned short local_port; /* host order */
  unsigned short remote_port;
  unsigned int interface; /* the socket's bound device: the scope of IPv6 addresses */
  unsigned int inode;     /* 0 for TIME_WAIT and request sockets */
  unsigned char state;    /* as sock_diag gives it */
  unsigned char family;   /* AF_INET or AF_INET6 */
  unsigned char unused[2];
};

/* What a statistics program knows of the socket of its record. */
enum {
  IPHELPER_FULL_TCP = 1, /* a full TCP socket: the tcp_sock fields are its */
  IPHELPER_MINI_TCP = 2, /* TIME_WAIT or a request: none */
  IPHELPER_UDP = 3,      /* a UDP socket: the struct sock and udp_sock fields */
  IPHELPER_NO_FIELDS = 4 /* the running kernel lacks a field the numbers need */
};

/* One socket of iter/tcp or iter/udp with the fields that the kernel's
 * tcp_get_info() and inet_diag's queues are computed from, as its struct
 * sock, tcp_sock and udp_sock hold them (record_numbers.cpp computes them):
 * 176 bytes, written by the statistics programs alone, so that a read
 * without numbers writes the 48 bytes of the socket's record. */
struct iphelper_numbers_record {
  struct iphelper_socket_record socket;
  unsigned long long bytes_acked; /* tcp_sock */
  unsigned long long bytes_received;
  unsigned int kind;        /* IPHELPER_FULL_TCP, _MINI_TCP, _UDP */
  unsigned int ack_backlog; /* sock: a listener's accept queue and its limit */
  unsigned int max_ack_backlog;
  unsigned int rmem_alloc;      /* sock (sk_rmem_alloc): UDP's */
  unsigned int wmem_alloc;      /* sock (sk_wmem_alloc's count, one above the bytes) */
  unsigned int forward_deficit; /* udp_sock */
  unsigned int rcv_nxt;         /* tcp_sock, as its fields are named */
  unsigned int copied_seq;
  unsigned int write_seq;
  unsigned int snd_una;
  unsigned int snd_nxt;
  unsigned int segs_out;
  unsigned int segs_in;
  unsigned int total_retrans;
  unsigned int srtt_us; /* << 3 */
  unsigned int mdev_us; /* << 2 */
  unsigned int min_rtt; /* rtt_min's best sample */
  unsigned int snd_cwnd;
  unsigned int mss_cache;
  unsigned int snd_wnd;
  unsigned int rate_delivered;
  unsigned int rate_interval_us;
  unsigned int chrono_stat[3]; /* jiffies, by chrono type 1 to 3 */
  unsigned int chrono_elapsed; /* jiffies since chrono_start */
  unsigned char chrono_type;
  unsigned char unused_numbers[7];
};

/* One socket descriptor of a thread-group leader, from iter/task_file: the
 * socket's inode and the leader's pid in the reader's pid namespace. */
struct iphelper_owner_record {
  unsigned int inode;
  unsigned int pid;
};
