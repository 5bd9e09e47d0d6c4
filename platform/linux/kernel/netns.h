#pragma once

// Internal: the machine's network namespaces as the kernel shows them, and
// entering one. A namespace is named by files of the namespace file system
// (nsfs): /proc/PID/ns/net for a process's main thread, and bind mounts of
// such files (`ip netns add` makes /run/netns/NAME), which mountinfo lists:
//
//   51 50 0:7 net:[4026532172] /run/netns/blue rw shared:2 - nsfs nsfs rw
//   |  |  |   |                |               |  |        | |    |    super options
//   |  |  |   root: type:[inode] mount point   |  optional - fs type, source
//   id parent device (major:minor)             options

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace iphelper::platform::kernel {

// A namespace's identity. Its nsfs device and inode name it while it lives,
// but the inode number goes to another namespace once it is gone (`ip netns
// delete` then `add` often gets the same one); the kernel's 64-bit id
// (NS_GET_ID) is never given to another while the system runs. `id` is 0
// where the kernel has no NS_GET_ID.
struct NamespaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t id = 0;
  friend bool operator==(const NamespaceIdentity&, const NamespaceIdentity&) = default;
};

// Whether `a` and `b` name one namespace: the same device and inode, and
// the same id where both have one.
[[nodiscard]] bool sameNamespace(const NamespaceIdentity& a, const NamespaceIdentity& b) noexcept;

// One bind mount of a network namespace, as mountinfo gives it.
struct NamespaceMount {
  std::string path;  // the mount point, its escapes (\040 for a space) undone
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const NamespaceMount&, const NamespaceMount&) = default;
};

// Appends to `mounts` the network namespaces' mounts of a mountinfo text
// (file system nsfs, root "net:[INODE]"); false at a line that does not
// parse, where `mounts` has those before it.
[[nodiscard]] bool parseNamespaceMounts(std::string_view mountinfo,
                                        std::vector<NamespaceMount>& mounts);

// The network namespaces' mounts in the calling thread's mount namespace
// (its mountinfo), as parseNamespaceMounts: 0, or an errno (EPROTO for a
// text that does not parse).
[[nodiscard]] int readNamespaceMounts(std::vector<NamespaceMount>& mounts);

// The name that `ip netns` gives the namespace mounted at `path`: NAME of
// /run/netns/NAME or /var/run/netns/NAME; empty for any other path.
[[nodiscard]] std::string_view namespaceName(std::string_view path) noexcept;

// What an open namespace file names.
struct NamespaceFile {
  NamespaceIdentity identity;
  bool network = false;  // a network namespace (NS_GET_NSTYPE), not another kind
  int error = 0;         // the errno of a look that failed; the rest is then empty
};

// The namespace of the file open as `fd`.
[[nodiscard]] NamespaceFile namespaceOf(int fd) noexcept;

// Opens the namespace file `path`, relative to `dirFd` where it is not
// absolute: a descriptor, or -1 with errno set.
[[nodiscard]] int openNamespace(int dirFd, const char* path) noexcept;

// Moves the calling thread into the network namespace open as `fd`
// (setns): 0, or the errno (EPERM without CAP_SYS_ADMIN over it).
[[nodiscard]] int enterNetwork(int fd) noexcept;

// Whether the calling thread has CAP_SYS_ADMIN in its effective set, which
// entering a namespace takes (over the namespace's own user namespace).
[[nodiscard]] bool mayAdminister() noexcept;

// The calling thread's network namespace.
[[nodiscard]] NamespaceFile callerNamespace() noexcept;

// A network namespace of the machine.
struct ListedNamespace {
  NamespaceIdentity identity;
  std::string name;  // its `ip netns` name, the first by order where it has several
  // A file that names it: its bind mount (the one of its name), else
  // /proc/PID/ns/net of `pid`, else the calling thread's own.
  std::string path;
  std::uint32_t pid = 0;  // the lowest process in it; 0 where a bind mount alone holds it
  bool caller = false;    // the calling thread's
  friend bool operator==(const ListedNamespace&, const ListedNamespace&) = default;
};

// A namespace found at a mount point or in a process.
struct MountedNamespace {
  std::string path;
  NamespaceIdentity identity;
};
struct ProcessNamespace {
  std::uint32_t pid = 0;
  NamespaceIdentity identity;
};

// The namespaces that the mounts, the processes and the caller's own (with
// its path and pid) name, each once, with its name, path and lowest pid: the
// caller's first, then those with a name by name, then the others by inode.
[[nodiscard]] std::vector<ListedNamespace> mergeNamespaces(
    std::span<const MountedNamespace> mounts, std::span<const ProcessNamespace> processes,
    const ListedNamespace& caller);

// The machine's network namespaces as the caller may see them: those of the
// processes whose /proc/PID/ns/net it may read (every one as root), those
// mounted in its mount namespace, and its own. `error` is the errno where
// /proc or mountinfo cannot be read, or descriptors or memory ran out, and
// then there are none. A namespace
// that only a descriptor or a socket holds, or only a thread other than a
// process's main thread, is not among them.
struct NamespaceList {
  std::vector<ListedNamespace> namespaces;
  int error = 0;
};
[[nodiscard]] NamespaceList listNetworkNamespaces() noexcept;

}  // namespace iphelper::platform::kernel
