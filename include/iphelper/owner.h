#pragma once

// The program that runs as a process: its name and, where the caller may read
// it, the full path of its executable; and the service or container it runs
// in. One source file per operating system.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <iphelper/error.h>
#include <iphelper/export.h>

namespace iphelper {

// What OwnerOf finds. With an error, name and path are empty.
struct Owner {
  std::string name;  // the program's name
  std::string path;  // its executable's full path; empty where the caller may not read it
  Error err;
};

// The program of process `pid`. Pid 0, a process that has gone and one whose
// name cannot be read give an error that says which.
[[nodiscard]] IPHELPER_EXPORT Owner OwnerOf(std::uint32_t pid);

// OwnerOf of each of `pids`, in their order, with one process snapshot at most.
[[nodiscard]] IPHELPER_EXPORT std::vector<Owner> OwnersOf(std::span<const std::uint32_t> pids);

// The service or container a process runs in, as its control group (Linux's
// cgroup) names it: read from the cgroup's path alone, without asking a
// service manager or a container runtime. What the path does not name is
// empty; a path of a layout not known here gives `cgroup` alone. With an
// error, every field is empty.
struct Service {
  // The cgroup's path: cgroup v2's, or v1's where the process has no v2 one
  // ("/system.slice/nginx.service").
  std::string cgroup;
  // The unit of the system's service manager (systemd): "nginx.service",
  // "session-2.scope", "user@1000.service" for the units of a user's manager.
  std::string unit;
  // The unit of a user's manager, under user@UID.service: "app-foo.scope".
  std::string userUnit;
  // The id of the container that a runtime named the cgroup after (64
  // hexadecimal digits), and which runtime: "docker", "podman", "containerd",
  // "cri-o"; the runtime is empty where the layout does not tell.
  std::string containerId;
  std::string runtime;
  // The uid of the Kubernetes pod, from its kubepods cgroup.
  std::string podUid;
  Error err;
};

// The service of process `pid`, from /proc/PID/cgroup. Pid 0 and a process
// that has gone give an error, as OwnerOf; so does every pid on a system
// without control groups (Windows).
[[nodiscard]] IPHELPER_EXPORT Service ServiceOf(std::uint32_t pid);

// ServiceOf of each of `pids`, in their order.
[[nodiscard]] IPHELPER_EXPORT std::vector<Service> ServicesOf(std::span<const std::uint32_t> pids);

}  // namespace iphelper
