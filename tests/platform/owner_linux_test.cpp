// OwnerOf on Linux: the test's own process, a child that exec'd a known
// program, pids that name no process, and another user's process as nobody;
// ServiceOf of processes put into cgroups made for the test.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/owner.h>

#include "platform/cgroup.h"
#include "platform/owner_linux.h"

namespace iphelper {
namespace {

// A child that runs `program` until it is killed.
class Child {
 public:
  // Both processes return from fork here, and the child sees pid_ as 0. The argument "1000" makes
  // sleep outlast the test that uses it. Where exec fails, _exit ends the child at once, so it
  // never runs on into the test's code or the exit handlers it copied from the parent.
  explicit Child(const char* program) : pid_(fork()) {
    if (pid_ == 0) {
      execl(program, program, "1000", nullptr);
      _exit(127);
    }
  }
  // The wait after the kill reaps the child, so no zombie is left behind. It also means the
  // process is out of its cgroup by the time the destructor returns, which the removal of the
  // cgroup directories relies on.
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when the system may already have given
  // it to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

// Waits until the child's exec has replaced the forked image.
void awaitExec(std::uint32_t pid, const std::string& name) {
  // Two hundred naps of 5 ms make a wait of about one second at most. Running out of time is not
  // reported here; the caller's own expectations then meet whatever the process is at that moment.
  for (int i = 0; i < 200 && OwnerOf(pid).name != name; ++i) usleep(5000);
}

TEST(OwnerOf, NamesAProgramWithItsPath) {
  const Owner self = OwnerOf(static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(self.err) << self.err.text();
  EXPECT_EQ(self.name, "owner_test");
  // The expected path has its symbolic links resolved, because /bin is itself a link to /usr/bin
  // on many distributions.
  EXPECT_EQ(self.path, std::filesystem::canonical("/proc/self/exe").string());

  const Child sleeper("/bin/sleep");
  awaitExec(sleeper.pid(), "sleep");
  const Owner child = OwnerOf(sleeper.pid());
  EXPECT_FALSE(child.err) << child.err.text();
  EXPECT_EQ(child.name, "sleep");
  EXPECT_EQ(child.path, std::filesystem::canonical("/bin/sleep").string());
}

// Gives a pid that was real a moment ago and is now free. Linux hands out pids in rising order
// before it wraps around, so the number is unlikely to name a new process while a test still uses
// it.
std::uint32_t exitedChild() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

TEST(OwnerOf, PidsThatNameNoProcessGiveAnError) {
  const std::uint32_t exited = exitedChild();
  // 4294967292 is 2^32 - 4, which becomes -4 when stored in a signed pid_t. The error text has to
  // show the unsigned number that the caller gave.
  const struct {
    std::uint32_t pid;
    std::string err;
  } cases[] = {
      {0, "pid 0 names no process"},
      {exited, "no process has pid " + std::to_string(exited)},
      {4294967292u, "no process has pid 4294967292"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const Owner owner = OwnerOf(c.pid);
    EXPECT_EQ(owner.err.text(), c.err);
    EXPECT_EQ(owner.name, "");
    EXPECT_EQ(owner.path, "");
  }
}

TEST(OwnersOf, GivesWhatOwnerOfGivesForEachPid) {
  const auto self = static_cast<std::uint32_t>(getpid());
  // Failures stand between successes and the test's own pid comes twice, so an answer that is
  // dropped, merged or moved shows up at its index. What pid 1 yields depends on the user who runs
  // the test, which is why it is compared with OwnerOf and not with fixed text.
  const std::uint32_t pids[] = {0, self, exitedChild(), 4294967292u, self, 1};
  const std::vector<Owner> owners = OwnersOf(pids);
  ASSERT_EQ(owners.size(), std::size(pids));
  for (std::size_t i = 0; i < std::size(pids); ++i) {
    SCOPED_TRACE(pids[i]);
    const Owner one = OwnerOf(pids[i]);
    EXPECT_EQ(owners[i].name, one.name);
    EXPECT_EQ(owners[i].path, one.path);
    EXPECT_EQ(owners[i].err.text(), one.err.text());
  }
  // The loop would also pass if both calls failed alike, so one entry that must succeed, the
  // test's own pid at index 1, is checked by itself.
  EXPECT_FALSE(owners[1].err) << owners[1].err.text();
  EXPECT_TRUE(OwnersOf({}).empty());
}

// A process reaped between the reads of its /proc files is gone, as one whose
// first read fails: no process has its pid. Another error is named as such.
TEST(OwnerOf, AProcessReapedBetweenItsReadsHasNoPid) {
  // Tgid equals the pid asked for, as it does for a process and not for one of its further
  // threads.
  const std::string running = "Name:\tserver\nState:\tS (sleeping)\nTgid:\t4321\n";
  const struct {
    const char* name;
    int statusError, commError;
    std::string owner, err;
  } cases[] = {
      {"running", 0, 0, "server", ""},
      {"gone before its status was read", ENOENT, 0, "", "no process has pid 4321"},
      {"reaped before its name was opened", 0, ENOENT, "", "no process has pid 4321"},
      {"reaped while its name was read", 0, ESRCH, "", "no process has pid 4321"},
      {"its name refused", 0, EACCES, "",
       "cannot read the name of process 4321: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda takes the place of reading files: it fills in the text and returns 0 or an errno
    // value. This produces failures between two reads that a live process could not be made to
    // show on demand.
    const Owner owner = platform::ownerOf(
        4321, [&c, &running](const std::string& path, std::string& text, std::size_t) {
          if (path == "/proc/4321/status") {
            text = running;
            // The text is filled in even when an error is returned, so these cases pass only if
            // the error outweighs the text.
            return c.statusError;
          }
          if (path == "/proc/4321/comm") {
            text = "server\n";
            return c.commError;
          }
          // Every other file is missing, and the case named "running" still expects a name and no
          // error.
          return ENOENT;
        });
    EXPECT_EQ(owner.err.text(), c.err);
    EXPECT_EQ(owner.name, c.owner);
  }
}

// Ids that /proc shows but that name no running process: a thread's, and a
// child that has exited but is not yet reaped.
TEST(OwnerOf, AThreadOrAnExitedChildIsNoRunningProcess) {
  // Zero means that the helper has not yet stored its id. It is read and written under the mutex,
  // and the wait below ends once it is set.
  std::uint32_t thread = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  std::thread helper([&] {
    std::unique_lock lock(mu);
    thread = static_cast<std::uint32_t>(gettid());
    cv.notify_all();
    // The helper has to stay alive until OwnerOf has answered. If it ended sooner, its id would be
    // gone from /proc and the lookup would meet a missing entry instead of a thread.
    cv.wait(lock, [&] { return asked; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return thread != 0; });
  }
  const Owner ofThread = OwnerOf(thread);
  {
    std::lock_guard lock(mu);
    asked = true;
  }
  cv.notify_all();
  helper.join();
  EXPECT_EQ(ofThread.err.text(), "no process has pid " + std::to_string(thread));
  EXPECT_EQ(ofThread.name, "");

  // waitid blocks until the child has exited, so it is surely a zombie when OwnerOf asks. WNOWAIT
  // leaves it in that state, and the waitpid after the question reaps it.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);  // exited, not reaped
  const Owner ofZombie = OwnerOf(static_cast<std::uint32_t>(zombie));
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(ofZombie.err.text(), "process " + std::to_string(zombie) + " has exited");
  EXPECT_EQ(ofZombie.name, "");
}

// A program whose file was removed after it started: the path it was started from.
TEST(OwnerOf, AnExecutableRemovedSinceItStartedKeepsItsPath) {
  // A private copy is started so that the system's own sleep is not the file removed.
  const std::string copy = ::testing::TempDir() + "owner-test-sleep";
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  const Child sleeper(copy.c_str());
  awaitExec(sleeper.pid(), "owner-test-sle");
  // From here on the kernel adds " (deleted)" to the target of the process's exe link, and the
  // path expected below is without it.
  std::filesystem::remove(copy);
  const Owner owner = OwnerOf(sleeper.pid());
  EXPECT_FALSE(owner.err) << owner.err.text();
  // weakly_canonical accepts a path whose last part no longer exists, where canonical would throw.
  EXPECT_EQ(owner.path, std::filesystem::weakly_canonical(copy).string());
}

TEST(OwnerOf, AsNobodyAnotherUsersProcessHasANameAndNoPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const Child sleeper("/bin/sleep");  // root's
  awaitExec(sleeper.pid(), "sleep");
  // Giving up root cannot be undone in a process, so a child does it and the test keeps its rights
  // for the cases that follow.
  const pid_t asNobody = fork();
  if (asNobody == 0) {
    // The group is changed first, because after setuid the process no longer has the privilege to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const Owner owner = OwnerOf(sleeper.pid());
    // A failed expectation in the child would not reach the parent's results, so the first check
    // that fails picks the exit status. _exit also skips the destructor of the child's copy of
    // sleeper.
    _exit(owner.err ? 4 : owner.name != "sleep" ? 5 : !owner.path.empty() ? 6 : 0);
  }
  int status = 0;
  waitpid(asNobody, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no setuid, 4: error, 5: wrong name, 6: a path";
}

// Where the cgroup v2 hierarchy is mounted, from mountinfo; empty where it is not.
std::string cgroup2Root() {
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "r");
  if (mounts == nullptr) return {};
  std::string root;
  char line[4096];
  while (root.empty() && std::fgets(line, sizeof line, mounts) != nullptr) {
    const std::string text(line);
    // In mountinfo the file system type follows a lone dash, after a varying number of optional
    // fields, so it is searched for and not counted.
    if (text.find(" - cgroup2 ") == std::string::npos) continue;
    std::size_t at = 0;
    // Four steps from space to space end just before the fifth field, the mount point. In "29 23
    // 0:26 / /sys/fs/cgroup rw" they stop at 2, 5, 10 and 12, and the path begins at 13.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
    if (at != std::string::npos) root = text.substr(at + 1, text.find(' ', at + 1) - at - 1);
  }
  std::fclose(mounts);
  return root;
}

// ServiceOf a process moved into cgroup v2 directories named as systemd and
// the container runtimes name them, made for the test under a slice of its
// own and removed after.
TEST(ServiceOf, NamesTheUnitsAndContainersOfCgroupsMadeAsTheirManagersName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
  const std::string root = cgroup2Root();
  if (root.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy here";
  // The pid keeps two runs at the same time apart, and the ending makes the directory one more
  // slice above the unit.
  const std::string top = "/iphelper-test-" + std::to_string(getpid()) + ".slice";
  if (mkdir((root + top).c_str(), 0755) != 0) GTEST_SKIP() << "cgroup v2 is not writable here";
  // Every directory made, removed deepest first however the test ends.
  struct Made {
    std::vector<std::string> dirs;
    Made() = default;
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    bool removeAll() {
      bool removed = true;
      while (!dirs.empty()) {
        // rmdir stands on the left of the && so that it is still called after an earlier removal
        // has failed. Parents were recorded before their children, so taking from the back empties
        // each directory before its own turn.
        removed = rmdir(dirs.back().c_str()) == 0 && removed;
        dirs.pop_back();
      }
      return removed;
    }
    ~Made() { removeAll(); }
  } made;
  made.dirs.push_back(root + top);
  const std::string id = "d548c5b83fa61d8e3bd86ad42a7ffea9b7c86e3f9d8095c1577d3e1270bb9420";
  const std::string pod = "fa215d88-bd4e-5759-92ab-89ddaf983762";
  // systemd reads a dash in a slice name as a step in the hierarchy, so the pod's uid is written
  // there with underscores. The expected podUid has its dashes back.
  std::string podUnderscores = pod;
  std::replace(podUnderscores.begin(), podUnderscores.end(), '-', '_');
  const struct {
    std::string path;  // under `top`
    std::string unit;
    const char *userUnit, *runtime, *podUid;
    bool container;
  } cases[] = {
      {"/system.slice/nginx.service", "nginx.service", "", "", "", false},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo.scope", "user@1000.service",
       "app-foo.scope", "", "", false},
      {"/system.slice/docker-" + id + ".scope", "docker-" + id + ".scope", "", "docker", "", true},
      {"/docker/" + id, "", "", "docker", "", true},
      {"/machine.slice/libpod-" + id + ".scope/container", "libpod-" + id + ".scope", "", "podman",
       "", true},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + podUnderscores +
           ".slice/cri-containerd-" + id + ".scope",
       "cri-containerd-" + id + ".scope", "", "containerd", pod.c_str(), true},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + podUnderscores +
           ".slice/crio-" + id + ".scope",
       "crio-" + id + ".scope", "", "cri-o", pod.c_str(), true},
      {"/lxc.payload.web", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dir = root + top;
    // Makes the path one component at a time. For "/docker/" and an id, the first pass finds the
    // slash at 7 and appends "/docker", and the second starts at 8 and takes the rest, as a search
    // that finds nothing is cut to the path's length.
    for (std::size_t at = 1; at <= c.path.size();) {
      const std::size_t end = std::min(c.path.find('/', at), c.path.size());
      dir += "/" + c.path.substr(at, end - at);
      // Cases share parents such as /system.slice. mkdir fails on one that exists already, so each
      // directory is recorded just once.
      if (mkdir(dir.c_str(), 0755) == 0) made.dirs.push_back(dir);
      at = end + 1;
    }
    const Child sleeper("/bin/sleep");
    {
      std::ofstream procs(dir + "/cgroup.procs");
      // Writing a pid to cgroup.procs moves that process. The flush sends the write now, so that a
      // refusal by the kernel shows in good().
      procs << sleeper.pid() << std::flush;
      ASSERT_TRUE(procs.good());
    }
    const Service service = ServiceOf(sleeper.pid());
    EXPECT_FALSE(service.err) << service.err.text();
    EXPECT_EQ(service.cgroup, top + c.path);
    // Under the test's slice, a unit is still the first past the slices.
    EXPECT_EQ(service.unit, c.unit);
    EXPECT_EQ(service.userUnit, c.userUnit);
    EXPECT_EQ(service.containerId, c.container ? id : "");
    EXPECT_EQ(service.runtime, c.runtime);
    EXPECT_EQ(service.podUid, c.podUid);
  }
  // The sleepers are gone with their cases: the directories are empty.
  EXPECT_TRUE(made.removeAll());
  const Service gone = ServiceOf(0);
  EXPECT_EQ(gone.err.text(), "pid 0 names no process");
}

TEST(ServiceOf, ReadsTheTestsOwnCgroupAndGivesEachPidsInOrder) {
  std::ifstream file("/proc/self/cgroup");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto self = static_cast<std::uint32_t>(getpid());
  const Service own = ServiceOf(self);
  EXPECT_FALSE(own.err) << own.err.text();
  EXPECT_EQ(own.cgroup, platform::cgroupPath(text));
  // 4194305 is one more than 2^22, the highest limit for pids that Linux allows.
  const std::vector<std::uint32_t> pids = {self, 0, 4194305};  // beyond any pid
  const auto services = ServicesOf(pids);
  ASSERT_EQ(services.size(), 3U);
  EXPECT_EQ(services[0].cgroup, own.cgroup);
  EXPECT_EQ(services[1].err.text(), "pid 0 names no process");
  EXPECT_EQ(services[2].err.text(), "no process has pid 4194305");
}

}  // namespace
}  // namespace iphelper
