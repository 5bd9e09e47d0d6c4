#pragma once

// Internal: the tables of several network namespaces in one call, read
// without moving the caller (the entry point of platform/namespace_tables.h).
//
// A namespace that is the calling thread's own is read on that thread. Each
// other is read by a thread of the library started for the call (at most
// namespaceThreads of them, each taking the next namespace in turn): it opens
// the namespace's file, checks that the file still names the namespace
// listed, enters it (setns), and reads each table the way a table call does
// (KernelLibrary's ways, so that what a way makes on the calling thread,
// netlink sockets or kernel iterators, belongs to that namespace), with each
// socket's numbers where the call asks for them. It never
// goes back: it ends with the call. The owners of every table of every
// namespace are found once, after the reads, by the calling thread: socket
// inodes are unique on the machine and the scan of /proc sees every process
// whatever its network namespace. Then each table is written and told to the
// caller, on the calling thread.

#include <cstddef>
#include <cstdint>

#include "platform/namespace_tables.h"
#include "platform/syslib.h"

namespace iphelper::platform::library {

class KernelLibrary;

// The threads that read `count` namespaces to enter on a machine with
// `cores` usable cores: one for every 16 namespaces, at most 4, no more than
// the cores, at least one.
[[nodiscard]] std::size_t namespaceThreads(std::size_t count, std::size_t cores) noexcept;

// The call over `library`: a Windows code (platform/namespace_tables.h).
// Throws nothing.
[[nodiscard]] std::uint32_t namespaceTables(KernelLibrary& library,
                                            const abi::NamespaceTablesCall& call) noexcept;

// The entry point over systemLibrary(): its first word points to the call.
Word exportedNamespaceTables(Word call, Word, Word, Word, Word, Word);

}  // namespace iphelper::platform::library
