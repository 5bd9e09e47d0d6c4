#pragma once

// Internal: the service or container that a process's control groups name,
// from the text of /proc/PID/cgroup alone. Pure: it runs, and is tested, on
// every platform.
//
// /proc/PID/cgroup has a line a hierarchy, "ID:CONTROLLERS:PATH":
//
//   0::/system.slice/docker-4f3c...e1.scope            cgroup v2: ID 0, no controllers
//   12:pids:/kubepods/burstable/pod0f2b...6f/9a1c...   cgroup v1: a controller's hierarchy
//   1:name=systemd:/user.slice/user-1000.slice/...      v1: systemd's own hierarchy

#include <string_view>

#include <iphelper/owner.h>

namespace iphelper::platform {

// The path of the cgroup that names the process's service: the v2 line's;
// where there is none, or it is the root while a v1 line names a deeper one
// (a hybrid layout whose unified hierarchy nobody uses), systemd's v1
// hierarchy's, else the first v1 controller's that is not the root. Empty
// where no line parses.
[[nodiscard]] std::string_view cgroupPath(std::string_view procCgroup);

// What the cgroup at `path` names, with `cgroup` set to `path` and no error:
//   unit, userUnit: as systemd reads them (sd_pid_get_unit, _user_unit):
//     past the slices, the first component that is a unit's name; past a
//     user@UID.service and the slices under it, the user's unit;
//   containerId, runtime: a component the runtime named after the container,
//     docker-ID.scope, libpod-ID.scope, libpod-conmon-ID.scope,
//     cri-containerd-ID.scope, crio-ID.scope, crio-conmon-ID.scope,
//     nerdctl-ID.scope; or cgroupfs' /docker/ID, /libpod_parent/libpod-ID and
//     kubepods/.../podUID/ID (no runtime named);
//   podUid: kubepods[-QOS]-podUID.slice (the uid's dashes as underscores) or
//     kubepods[/QOS]/podUID.
// A component systemd escaped (a leading '_') is read unescaped.
[[nodiscard]] Service serviceOfCgroup(std::string_view path);

// serviceOfCgroup of cgroupPath(procCgroup).
[[nodiscard]] Service serviceOfCgroups(std::string_view procCgroup);

}  // namespace iphelper::platform
