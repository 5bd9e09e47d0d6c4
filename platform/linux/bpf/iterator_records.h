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

/* One socket descriptor of a thread-group leader, from iter/task_file: the
 * socket's inode and the leader's pid in the reader's pid namespace. */
struct iphelper_owner_record {
  unsigned int inode;
  unsigned int pid;
};
