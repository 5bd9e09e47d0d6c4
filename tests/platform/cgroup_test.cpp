// The service or container of a process from its /proc/PID/cgroup text: the
// layouts that systemd, Docker, Podman, containerd, CRI-O and the kubelet
// write, and the choice between cgroup v2 and v1 lines.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/cgroup.h"

namespace iphelper::platform {
namespace {

// Two tables drive the parser: the first hands single cgroup paths to serviceOfCgroup and checks
// the fields of the Service it returns, the second hands whole cgroup texts to cgroupPath and
// checks which line's path it picks. A last check runs serviceOfCgroups, which goes from text to
// Service and so covers both steps joined. The input is all literals; no process is looked at. The
// IDs are macros, not constants, so that the compiler can join them with the string literals
// beside them into one path.
#define DOCKER "d548c5b83fa61d8e3bd86ad42a7ffea9b7c86e3f9d8095c1577d3e1270bb9420"
#define PODMAN "2f259bab93aaaaa2542ba43ef33eb990d0999ee1b9924b557b7be53c0b7a1bb9"
#define K8S "17c132990e8e8523ccd403287b6ae761c1cd57f764df278bce7ed310bbddd7f1"
#define CRIO "c64064614423cb790e88b3e5492ff5ccf673b25ae823089f7a60c65cda24d809"
#define INNER "233562de1a0288b139c4fa40b7d189f806e906eeb048517aeb67f34ac0e2faf1"
#define POD "fa215d88-bd4e-5759-92ab-89ddaf983762"
// The same UID as POD with underscores for its dashes, since a dash in a systemd slice's name
// marks a level of nesting. The cases that use it expect POD, so the parser has to turn the
// underscores back.
#define POD_ "fa215d88_bd4e_5759_92ab_89ddaf983762"
// A second form of pod UID: 32 hex digits without separators, expected back unchanged.
#define STATIC_POD "a81259cef8e959c624df1d456e5d3297"

TEST(ServiceOfCgroup, NamesUnitsContainersAndPods) {
  const struct {
    const char* path;
    std::string_view unit, userUnit, containerId, runtime, podUid;
  } cases[] = {
      // systemd's own.
      {"/system.slice/nginx.service", "nginx.service", "", "", "", ""},
      {"/system.slice/nginx.service/worker", "nginx.service", "", "", "", ""},
      {"/system.slice/system-getty.slice/getty@tty1.service", "getty@tty1.service", "", "", "", ""},
      {"/user.slice/user-1000.slice/session-3.scope", "session-3.scope", "", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo.scope", "user@1000.service",
       "app-foo.scope", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app.scope", "user@1000.service",
       "app.scope", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service/init.scope", "user@1000.service",
       "init.scope", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service", "user@1000.service", "", "", "", ""},
      {"/init.scope", "init.scope", "", "", "", ""},
      {"/system.slice/_cpu.service", "cpu.service", "", "", "", ""},  // escaped by systemd
      {"/system.slice", "", "", "", "", ""},
      // Docker: systemd's cgroup driver, cgroupfs, a cgroup parent of its own.
      {"/system.slice/docker-" DOCKER ".scope", "docker-" DOCKER ".scope", "", DOCKER, "docker",
       ""},
      {"/docker/" DOCKER, "", "", DOCKER, "docker", ""},
      {"/actions_job/" DOCKER, "", "", DOCKER, "", ""},
      {"/docker/" DOCKER "/docker/" INNER, "", "", INNER, "docker", ""},  // docker in docker
      {"/system.slice/docker-notanid.scope", "docker-notanid.scope", "", "", "", ""},
      {"/docker/" DOCKER "0", "", "", "", "", ""},  // 65 digits
      // Podman: rootful, its monitor, rootless, and the cgroupfs manager.
      {"/machine.slice/libpod-" PODMAN ".scope/container", "libpod-" PODMAN ".scope", "", PODMAN,
       "podman", ""},
      {"/machine.slice/libpod-conmon-" PODMAN ".scope", "libpod-conmon-" PODMAN ".scope", "",
       PODMAN, "podman", ""},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" PODMAN ".scope",
       "user@1000.service", "libpod-" PODMAN ".scope", PODMAN, "podman", ""},
      {"/libpod_parent/libpod-" PODMAN, "", "", PODMAN, "podman", ""},
      // Kubernetes with systemd's driver: containerd and CRI-O, each QoS class.
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" POD_
       ".slice/cri-containerd-" K8S ".scope",
       "cri-containerd-" K8S ".scope", "", K8S, "containerd", POD},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" POD_ ".slice/crio-" CRIO
       ".scope",
       "crio-" CRIO ".scope", "", CRIO, "cri-o", POD},
      {"/kubepods.slice/kubepods-pod" POD_ ".slice/crio-conmon-" CRIO ".scope",
       "crio-conmon-" CRIO ".scope", "", CRIO, "cri-o", POD},
      {"/kubepods.slice/kubepods-pod" POD_ ".slice", "", "", "", "", POD},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" STATIC_POD ".slice", "",
       "", "", "", STATIC_POD},
      // ... and with cgroupfs.
      {"/kubepods/burstable/pod" POD "/" K8S, "", "", K8S, "", POD},
      {"/kubepods/pod" POD "/" K8S, "", "", K8S, "", POD},
      {"/kubepods/besteffort/pod" POD "/crio-" CRIO, "", "", CRIO, "cri-o", POD},
      {"/pod" POD "/" K8S, "", "", K8S, "", ""},  // not under kubepods
      {"/kubepods/burstable/podnotauid/" K8S, "", "", K8S, "", ""},
      // containerd's own client.
      {"/system.slice/nerdctl-" K8S ".scope", "nerdctl-" K8S ".scope", "", K8S, "containerd", ""},
      // Layouts not known here: the path alone.
      {"/", "", "", "", "", ""},
      {"/lxc.payload.web", "", "", "", "", ""},
      {"/process_api/127734c95a1a44f90218e058230add93", "", "", "", "", ""},
      {"/../../system.slice", "", "", "", "", ""},  // outside the reader's cgroup namespace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Service s = serviceOfCgroup(c.path);
    // A path of unknown layout, "/" or one that starts with /.. is an answer with empty fields,
    // not an error.
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.cgroup, c.path);
    // Slices are passed over, so /system.slice alone has no unit, while a group below a unit, as
    // in nginx.service/worker, still gives nginx.service.
    EXPECT_EQ(s.unit, c.unit);
    EXPECT_EQ(s.userUnit, c.userUnit);
    // The innermost ID wins: /docker/DOCKER/docker/INNER gives INNER. An ID has exactly 64 hex
    // digits; with a 65th the field stays empty rather than taking the first 64.
    EXPECT_EQ(s.containerId, c.containerId);
    // Found from a prefix such as libpod- or a directory named docker. Below /actions_job a bare
    // ID is still a container's, but nothing names its runtime.
    EXPECT_EQ(s.runtime, c.runtime);
    // Needs both a kubepods ancestor and a well-formed UID: /pod followed by POD at the root gives
    // none, nor does podnotauid.
    EXPECT_EQ(s.podUid, c.podUid);
  }
}

TEST(CgroupPath, TakesTheV2LineAndV1LinesWhereV2IsAbsentOrUnused) {
  const struct {
    const char* name;
    const char* text;
    // The path expected from the chosen line. Empty text gives an empty path, which differs from
    // "/", the answer when the lines there are all at the root.
    std::string_view path;
  } cases[] = {
      {"v2 alone", "0::/system.slice/nginx.service\n", "/system.slice/nginx.service"},
      {"v2 without a line end", "0::/system.slice/nginx.service", "/system.slice/nginx.service"},
      {"v2 at its root", "0::/\n", "/"},
      {"v1 alone, systemd's hierarchy first",
       "12:pids:/docker/" DOCKER "\n11:cpu,cpuacct:/docker/" DOCKER
       "\n1:name=systemd:/system.slice/docker-" DOCKER ".scope\n",
       "/system.slice/docker-" DOCKER ".scope"},
      {"v1 with systemd's at its root", "2:memory:/kubepods/pod" POD "/" K8S "\n1:name=systemd:/\n",
       "/kubepods/pod" POD "/" K8S},
      {"v1 controllers, the first not at its root",
       "3:cpuset:/\n2:memory:/docker/" DOCKER "\n1:pids:/other\n", "/docker/" DOCKER},
      {"hybrid, both naming the unit",
       "1:name=systemd:/system.slice/sshd.service\n0::/system.slice/sshd.service\n",
       "/system.slice/sshd.service"},
      {"hybrid, the unified one unused", "9:name=systemd:/\n4:memory:/process_api/1277\n0::/\n",
       "/process_api/1277"},
      {"hybrid, all at the root", "9:name=systemd:/\n8:pids:/\n0::/\n", "/"},
      {"a path with colons", "0::/system.slice/a:b.service\n", "/system.slice/a:b.service"},
      {"lines of other shapes", "garbage\n\n0:/x\n::/y\n0::/z\n", "/z"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path at the root counts as unused. With systemd's line and 0:: both at "/", the memory
    // line's /process_api/1277 is taken; among v1 lines systemd's goes first even when it is last
    // in the text. Only the first two colons of a line separate fields, so a:b.service stays
    // whole.
    EXPECT_EQ(cgroupPath(c.text), c.path);
  }
  // The two steps together: the v2 line is at its root, so the path must come from systemd's v1
  // line. Parsing "/" instead would leave the unit empty.
  EXPECT_EQ(serviceOfCgroups("1:name=systemd:/system.slice/sshd.service\n0::/\n").unit,
            "sshd.service");
}

}  // namespace
}  // namespace iphelper::platform
