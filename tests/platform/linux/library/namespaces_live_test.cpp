// Every network namespace, against the live kernel, in scenes the tests make:
// named namespaces (`ip netns add`), ones held only by a process (`unshare
// -n`) or only by a bind mount, ones that vanish or are replaced between the
// list and the read, a process that moves between them; each table against
// `ss -tuanpH` run in that namespace. And the attacks on the threads that
// enter them: reads beside reads and lists, a namespace deleted during its
// read, few descriptors, a signal storm, an unprivileged caller, another pid
// namespace. Needs root (and iproute2's ip and ss); skipped without.

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/namespaces.h>

#include "platform/linux/library/iphlpapi.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/support/loopback.h"

namespace iphelper {
namespace {

using testing::bound;
using testing::localPort;
using testing::Socket;

// The scenes' names, unique to this process.
std::string sceneName(const std::string& what) {
  return "iph" + std::to_string(getpid()) + "-" + what;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

// The calling thread's network namespace, by its inode.
std::uint64_t ownNamespace() {
  struct stat st {};
  return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

std::uint64_t inodeAt(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Why the scenes cannot be made here, or empty where they can.
std::string unmakeable() {
  if (geteuid() != 0) return "needs root to make network namespaces";
  if (!run("command -v ip >/dev/null && command -v ss >/dev/null && command -v nsenter >/dev/null"))
    return "needs ip, ss and nsenter";
  return {};
}

#define SKIP_WITHOUT_SCENES()                                 \
  do {                                                        \
    if (const std::string why = unmakeable(); !why.empty()) { \
      GTEST_SKIP() << why;                                    \
    }                                                         \
  } while (false)

// A namespace made by `ip netns add`, with loopback up, deleted at the end.
class Named {
 public:
  explicit Named(const std::string& what) : name_(sceneName(what)) {
    made_ = run("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up");
  }
  ~Named() { remove(); }
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;
  void remove() {
    if (made_) run("ip netns del " + name_);
    made_ = false;
  }
  // Deleted and made again under the same name: another namespace.
  bool replace() {
    remove();
    made_ = run("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up");
    return made_;
  }
  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Loopback up in the calling thread's namespace.
bool loopbackUp() {
  const Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  if (ioctl(s.fd(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ioctl(s.fd(), SIOCSIFFLAGS, &request) == 0;
}

bool enter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// A process in a namespace (the one at a path, or one of its own) holding a
// TCP listener on 127.0.0.1 with a connection to it, and a UDP socket on
// ::1; told to move to another namespace or to end over a pipe.
class Holder {
 public:
  struct Options {
    std::string path;  // empty: a namespace of its own
    bool connected = true;
  };
  explicit Holder(const Options& options) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      _exit(child(options, toChild[0], fromChild[1]));
    }
    close(toChild[0]);
    close(fromChild[1]);
    control_ = toChild[1];
    replies_ = fromChild[0];
    std::uint16_t ports[3] = {};
    ok_ = pid_ > 0 && ::read(replies_, ports, sizeof ports) == sizeof ports;
    listener_ = ports[0];
    client_ = ports[1];
    udp_ = ports[2];
  }
  ~Holder() { end(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint16_t listener() const { return listener_; }
  [[nodiscard]] std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

  // Moves the process into the namespace at `path`.
  bool move(const std::string& path) const {
    const std::string command = path + "\n";
    if (write(control_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
      return false;
    char done = 0;
    return ::read(replies_, &done, 1) == 1 && done == 'y';
  }
  // Ends the process and reaps it. Killed rather than told: a process forked
  // since holds the pipe's other end too.
  void end() {
    if (pid_ <= 0) return;
    close(control_);
    close(replies_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  static int child(const Options& options, int commands, int replies) {
    if (options.path.empty() ? unshare(CLONE_NEWNET) != 0 : !enter(options.path)) return 10;
    if (!loopbackUp()) return 11;
    const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    Socket client, server;
    if (options.connected) {
      client = testing::connected(AF_INET, "127.0.0.1", localPort(listener));
      server = testing::accepted(listener);
    }
    const auto udp = bound(AF_INET6, SOCK_DGRAM, "::1");
    const std::uint16_t ports[3] = {localPort(listener),
                                    options.connected ? localPort(client) : std::uint16_t{0},
                                    localPort(udp)};
    if (write(replies, ports, sizeof ports) != sizeof ports) return 12;
    std::string line;
    for (char c; ::read(commands, &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const char done = enter(line) ? 'y' : 'n';
      if (write(replies, &done, 1) != 1) return 13;
      line.clear();
    }
    return 0;  // the pipe closed: the end
  }

  pid_t pid_ = -1;
  int control_ = -1, replies_ = -1;
  bool ok_ = false;
  std::uint16_t listener_ = 0, client_ = 0, udp_ = 0;
};

// A table's sockets as "PROTOCOL LOCAL PEER" ("*" for no peer), each with
// its owner's pid, the lowest where several hold it.
using Sockets = std::map<std::string, std::int64_t>;

std::string endText(const ipAddress& address, std::uint16_t port) {
  const std::string text = address.String();
  return (address.size() == 16 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

Sockets socketsOf(const Snapshot& snapshot) {
  Sockets out;
  for (const auto& tables : snapshot.tables) {
    for (const auto* list : {&tables.connections, &tables.listeners}) {
      for (const auto& e : *list) {
        const std::string peer =
            e.RemoteIP().size() == 0 ? "*" : endText(e.RemoteIP(), e.RemotePort());
        out[(e.Protocol() == TCP ? "tcp " : "udp ") + endText(e.LocalIP(), e.LocalPort()) + " " +
            peer] = e.Pid();
      }
    }
  }
  return out;
}

// What `ss -tuanpH` shows in the namespace at `path`, in the same form.
Sockets ssSockets(const std::string& path, const std::string& name = {}) {
  const std::string command = name.empty() ? "nsenter --net=" + path + " ss -tuanpH"
                                           : "ip netns exec " + name + " ss -tuanpH";
  Sockets out;
  std::istringstream lines(output(command));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string netid, state, recvQ, sendQ, local, peer, users;
    words >> netid >> state >> recvQ >> sendQ >> local >> peer;
    std::getline(words, users);
    std::int64_t lowest = 0;
    for (std::size_t at = 0; (at = users.find("pid=", at)) != std::string::npos;) {
      const std::int64_t pid = std::stoll(users.substr(at + 4));
      if (lowest == 0 || pid < lowest) lowest = pid;
      at += 4;
    }
    const bool unconnected = state == "LISTEN" || state == "UNCONN";
    std::string key = netid;
    key.append(" ").append(local).append(" ").append(unconnected ? "*" : peer);
    out[key] = lowest;
  }
  return out;
}

const NetworkNamespace* entryOf(const std::vector<NetworkNamespace>& list, std::uint64_t inode) {
  for (const auto& ns : list) {
    if (ns.inode == inode) return &ns;
  }
  return nullptr;
}

std::unique_ptr<IPHelper> handle() {
  auto [iph, err] = New();
  EXPECT_FALSE(err) << err.text();
  return std::move(iph);
}

SnapshotChoice withPeers() {
  SnapshotChoice choice;
  choice.udpPeers = true;
  return choice;
}

// Runs `body` in a child process: its exit status, or 128 + its signal.
int inChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Namespaces, ListsNamedHeldAndMountedOnesAndReadsEachAsSsSeesIt) {
  SKIP_WITHOUT_SCENES();
  const Named red("red"), blue("blue");
  ASSERT_TRUE(red.made() && blue.made());
  Holder inRed({red.path()}), ownOne({});
  ASSERT_TRUE(inRed.ok() && ownOne.ok());
  // Held by a bind mount alone: its process mounts it and ends.
  const std::string heldPath = "/tmp/" + sceneName("held");
  std::uint64_t heldInode = 0;
  {
    Holder mounted({"", false});
    ASSERT_TRUE(mounted.ok());
    ASSERT_TRUE(run("touch " + heldPath + " && mount --bind " + mounted.path() + " " + heldPath));
    heldInode = inodeAt(mounted.path());
  }
  const auto unmount = std::shared_ptr<void>(
      nullptr, [&](void*) { run("umount " + heldPath + " && rm -f " + heldPath); });
  const std::uint64_t before = ownNamespace();

  const auto [list, err] = ListNetworkNamespaces();
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list.front().caller);
  EXPECT_EQ(list.front().inode, before);
  const NetworkNamespace* r = entryOf(list, inodeAt(red.path()));
  const NetworkNamespace* b = entryOf(list, inodeAt(blue.path()));
  const NetworkNamespace* o = entryOf(list, inodeAt(ownOne.path()));
  const NetworkNamespace* h = entryOf(list, heldInode);
  ASSERT_TRUE(r != nullptr && b != nullptr && o != nullptr && h != nullptr);
  EXPECT_EQ(r->name, red.name());
  EXPECT_EQ(r->path, red.path());
  EXPECT_EQ(r->pid, inRed.pid());
  EXPECT_EQ(b->name, blue.name());
  EXPECT_EQ(b->pid, 0);  // held by its mount alone
  EXPECT_EQ(o->name, "");
  EXPECT_EQ(o->path, ownOne.path());
  EXPECT_EQ(o->pid, ownOne.pid());
  EXPECT_EQ(h->path, heldPath);
  EXPECT_EQ(h->pid, 0);
  std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
  for (const auto& ns : list) {
    EXPECT_TRUE(identities.emplace(ns.device, ns.inode).second) << "listed twice: " << ns.inode;
    EXPECT_EQ(ns.caller, &ns == &list.front());
  }

  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const std::vector<NetworkNamespace> scenes = {*r, *b, *o, *h};
  const auto snapshots = TakeSnapshots(*iph, scenes, withPeers());
  EXPECT_EQ(ownNamespace(), before);  // the caller never moves
  ASSERT_EQ(snapshots.size(), scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(scenes[i].path);
    EXPECT_FALSE(snapshots[i].err) << snapshots[i].err.text();
    for (const auto& t : snapshots[i].snapshot.tables) EXPECT_FALSE(t.err) << t.err.text();
    EXPECT_EQ(socketsOf(snapshots[i].snapshot), ssSockets(scenes[i].path, scenes[i].name));
  }
  const Sockets inRedSockets = socketsOf(snapshots[0].snapshot);
  EXPECT_EQ(inRedSockets.at("tcp 127.0.0.1:" + std::to_string(inRed.listener()) + " *"),
            inRed.pid());
  EXPECT_TRUE(socketsOf(snapshots[1].snapshot).empty());
  // The caller's own is read in place, without entering anything.
  const auto own = TakeSnapshots(*iph, {&list.front(), 1});
  EXPECT_FALSE(own[0].err) << own[0].err.text();
}

// Each socket's numbers, asked with the tables, are those of the socket in
// the namespace read: known byte counts over a connection and a listener's
// full backlog, made in a named namespace and read by a thread that enters it.
TEST(Namespaces, NumbersComeWithTheRowsOfTheNamespaceRead) {
  SKIP_WITHOUT_SCENES();
  const Named scene("numbers");
  ASSERT_TRUE(scene.made());
  Socket full, client, server;
  std::vector<Socket> waiting;
  bool made = false;
  std::thread maker([&] {
    if (!enter(scene.path())) return;
    // A listener whose backlog of 2 is full: 3 connections wait for accept.
    full = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.listen = false});
    if (::listen(full.fd(), 2) != 0) return;
    for (int i = 0; i < 3; ++i)
      waiting.push_back(testing::connected(AF_INET, "127.0.0.1", localPort(full)));
    // 100000 bytes one way, read whole.
    const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    client = testing::connected(AF_INET, "127.0.0.1", localPort(listener));
    server = testing::accepted(listener);
    const std::vector<char> data(100000, 'x');
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(client.fd(), data.data() + sent, data.size() - sent, 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    std::vector<char> in(data.size());
    for (std::size_t got = 0; got < in.size();) {
      const ssize_t n = ::recv(server.fd(), in.data() + got, in.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    made = true;
  });
  maker.join();
  ASSERT_TRUE(made);

  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const auto found = FindNetworkNamespace(scene.path());
  ASSERT_FALSE(found.err) << found.err.text();
  SnapshotChoice choice;
  choice.statistics = true;
  const auto snapshots = TakeSnapshots(*iph, {&found.ns, 1}, choice);
  ASSERT_EQ(snapshots.size(), 1U);
  ASSERT_FALSE(snapshots[0].err) << snapshots[0].err.text();
  const Tables& tcp4 = snapshots[0].snapshot.tables[0];
  const TableStatistics& numbers = snapshots[0].statistics[0];
  ASSERT_FALSE(tcp4.err) << tcp4.err.text();
  EXPECT_FALSE(numbers.err) << numbers.err.text();
  ASSERT_EQ(numbers.connections.size(), tcp4.connections.size());
  ASSERT_EQ(numbers.listeners.size(), tcp4.listeners.size());
  bool sawListener = false, sawServer = false;
  for (std::size_t i = 0; i < tcp4.listeners.size(); ++i) {
    if (tcp4.listeners[i].LocalPort() != localPort(full)) continue;
    sawListener = true;
    EXPECT_EQ(numbers.listeners[i].acceptQueue, 3U);
    EXPECT_EQ(numbers.listeners[i].acceptQueueLimit, 2U);
  }
  for (std::size_t i = 0; i < tcp4.connections.size(); ++i) {
    if (tcp4.connections[i].LocalPort() != localPort(server)) continue;
    sawServer = true;
    EXPECT_EQ(numbers.connections[i].bytesReceived, 100000U);
    EXPECT_EQ(numbers.connections[i].receiveQueue, 0U);
  }
  EXPECT_TRUE(sawListener && sawServer);
  // Every connection there is established, and comes with its numbers.
  EXPECT_TRUE(
      std::all_of(numbers.connections.begin(), numbers.connections.end(),
                  [](const ConnectionStatistics& n) { return n.bytesReceived.has_value(); }));
}

TEST(Namespaces, FindsANamespaceByNamePathOrPid) {
  SKIP_WITHOUT_SCENES();
  const Named red("red");
  ASSERT_TRUE(red.made());
  Holder inRed({red.path()});
  ASSERT_TRUE(inRed.ok());
  const std::uint64_t inode = inodeAt(red.path());
  for (const std::string& what : {red.name(), red.path(), std::to_string(inRed.pid())}) {
    SCOPED_TRACE(what);
    const auto [ns, err] = FindNetworkNamespace(what);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(ns.inode, inode);
    EXPECT_EQ(ns.name, red.name());  // from its mount, however it was found
    EXPECT_FALSE(ns.caller);
    EXPECT_NE(ns.id, 0U);
  }
  EXPECT_EQ(FindNetworkNamespace(std::to_string(inRed.pid())).ns.pid, inRed.pid());
  EXPECT_TRUE(FindNetworkNamespace(std::to_string(getpid())).ns.caller);
  const struct {
    std::string what, text;
  } wrong[] = {
      {sceneName("none"), "no network namespace is named " + sceneName("none")},
      {"0", "no process has pid 0"},
      {"4294967296", "no process has pid 4294967296"},
      {"..", "no network namespace is named .."},
      {"", "a network namespace is named by a name, a path or a pid"},
      {"/etc/hostname", "/etc/hostname names no network namespace"},
      {"/proc/self/ns/mnt", "/proc/self/ns/mnt names no network namespace"},
      {"/nonexistent/x", "cannot open network namespace /nonexistent/x: No such file or directory"},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(FindNetworkNamespace(w.what).err.text(), w.text);
  }
}

TEST(Namespaces, OneThatVanishedOrWasReplacedSinceTheListIsNotRead) {
  SKIP_WITHOUT_SCENES();
  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const auto listed = [](const std::string& path) { return FindNetworkNamespace(path).ns; };

  // A named one deleted, and a process's whose process ended.
  Named deleted("deleted");
  Holder ended({});
  ASSERT_TRUE(deleted.made() && ended.ok());
  std::vector<NetworkNamespace> gone = {listed(deleted.path()), listed(ended.path())};
  deleted.remove();
  ended.end();
  for (const auto& s : TakeSnapshots(*iph, gone)) {
    EXPECT_TRUE(s.err.text().ends_with(" is gone")) << s.err.text();
  }
  EXPECT_EQ(TakeSnapshots(*iph, gone)[0].err.text(),
            "network namespace " + deleted.name() + " is gone");

  // One deleted and made again under its name, with a socket of its own
  // now: the new one's tables are never the old one's answer. The kernel
  // often gives the new one the old one's inode: its id tells them apart.
  Named replaced("replaced");
  ASSERT_TRUE(replaced.made());
  const NetworkNamespace old = listed(replaced.path());
  ASSERT_TRUE(replaced.replace());
  Holder inNew({replaced.path()});
  ASSERT_TRUE(inNew.ok());
  const std::uint64_t newInode = inodeAt(replaced.path());
  if (newInode == old.inode && old.id == 0) {
    GTEST_SKIP() << "the inode was reused and this kernel has no namespace ids";
  }
  RecordProperty("inode reused", newInode == old.inode ? "yes" : "no");
  const auto snapshots = TakeSnapshots(*iph, {&old, 1});
  EXPECT_EQ(snapshots[0].err.text(), "network namespace " + replaced.name() +
                                         " is gone: " + replaced.path() + " names another one now");
  EXPECT_TRUE(socketsOf(snapshots[0].snapshot).empty());
}

TEST(Namespaces, AProcessThatMovesTakesItsPathToItsNewNamespace) {
  SKIP_WITHOUT_SCENES();
  const Named target("target");
  ASSERT_TRUE(target.made());
  Holder mover({});
  ASSERT_TRUE(mover.ok());
  const auto [list, err] = ListNetworkNamespaces();
  ASSERT_FALSE(err) << err.text();
  const NetworkNamespace* first = entryOf(list, inodeAt(mover.path()));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->path, mover.path());
  const NetworkNamespace before = *first;
  ASSERT_TRUE(mover.move(target.path()));
  // Its namespace is gone with its last process; the path names the target.
  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const auto snapshots = TakeSnapshots(*iph, {&before, 1});
  EXPECT_EQ(snapshots[0].err.text(), "network namespace net:[" + std::to_string(before.inode) +
                                         "] is gone: " + mover.path() + " names another one now");
  // The next list has it in the target, whose tables keep its sockets: the
  // socket stays in the namespace it was made in.
  const auto [after, again] = ListNetworkNamespaces();
  ASSERT_FALSE(again) << again.text();
  const NetworkNamespace* moved = entryOf(after, inodeAt(target.path()));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->pid, mover.pid());
  EXPECT_EQ(
      entryOf(after, before.inode) == nullptr || entryOf(after, before.inode)->id != before.id,
      true);
  const auto inTarget = TakeSnapshots(*iph, {moved, 1}, withPeers());
  EXPECT_FALSE(inTarget[0].err) << inTarget[0].err.text();
  EXPECT_EQ(socketsOf(inTarget[0].snapshot), ssSockets(target.path(), target.name()));
}

// Owners are found once for every namespace of a call, as pids of the
// caller's pid namespace: a process that is pid 1 in its own is named by the
// pid the caller knows it by.
TEST(Namespaces, OwnersAreFoundOnceAsTheCallersPids) {
  SKIP_WITHOUT_SCENES();
  const int status = inChild([] {
    Named a("a"), b("b");
    if (!a.made() || !b.made()) return 10;
    Holder inA({a.path()}), inB({b.path()});
    if (!inA.ok() || !inB.ok()) return 11;
    // A child in a pid namespace of its own, and a network one: pid 1 there.
    // Each tells over a pipe of its own, and ends when `release` closes.
    int fromOuter[2], fromInner[2], release[2];
    if (pipe(fromOuter) != 0 || pipe(fromInner) != 0 || pipe(release) != 0) return 12;
    const pid_t outer = fork();
    if (outer == 0) {
      close(fromOuter[0]);
      close(fromInner[0]);
      close(release[1]);
      if (unshare(CLONE_NEWPID | CLONE_NEWNET) != 0 || !loopbackUp()) _exit(1);
      const pid_t inner = fork();
      if (inner == 0) {
        const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
        const std::uint16_t port = localPort(listener);
        const pid_t self = getpid();  // 1, in its own
        (void)!write(fromInner[1], &port, sizeof port);
        (void)!write(fromInner[1], &self, sizeof self);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        _exit(0);
      }
      (void)!write(fromOuter[1], &inner, sizeof inner);  // as the caller numbers it
      waitpid(inner, nullptr, 0);
      _exit(0);
    }
    close(fromOuter[1]);
    close(fromInner[1]);
    close(release[0]);
    const auto cleanup = std::shared_ptr<void>(nullptr, [&](void*) {
      close(release[1]);
      waitpid(outer, nullptr, 0);
    });
    pid_t inner = 0, innerSelf = 0;
    std::uint16_t port = 0;
    const bool told = ::read(fromOuter[0], &inner, sizeof inner) == sizeof inner &&
                      ::read(fromInner[0], &port, sizeof port) == sizeof port &&
                      ::read(fromInner[0], &innerSelf, sizeof innerSelf) == sizeof innerSelf;
    if (!told || innerSelf != 1) return 13;
    auto [iph, err] = New();
    if (err) return 14;
    const std::vector<NetworkNamespace> namespaces = {
        FindNetworkNamespace(a.path()).ns, FindNetworkNamespace(b.path()).ns,
        FindNetworkNamespace(std::to_string(inner)).ns};
    const std::uint64_t scans = platform::library::ownerScans();
    const auto snapshots = TakeSnapshots(*iph, namespaces);
    if (platform::library::ownerScans() - scans != 1) return 20;
    for (const auto& s : snapshots) {
      if (s.err) return 21;
    }
    const auto listenerOf = [](const Snapshot& s, std::uint16_t p) -> std::int64_t {
      for (const auto& e : s.tables[0].listeners) {
        if (e.LocalPort() == p) return e.Pid();
      }
      return -1;
    };
    if (listenerOf(snapshots[0].snapshot, inA.listener()) != inA.pid()) return 22;
    if (listenerOf(snapshots[1].snapshot, inB.listener()) != inB.pid()) return 23;
    if (listenerOf(snapshots[2].snapshot, port) != inner) return 24;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Two threads read a namespace each, again and again, while a third lists:
// each answer is its own namespace's, and no thread's namespace changes.
TEST(Namespaces, TwoThreadsReadTwoNamespacesWhileAThirdLists) {
  SKIP_WITHOUT_SCENES();
  const Named a("a"), b("b");
  ASSERT_TRUE(a.made() && b.made());
  Holder inA({a.path()}), inB({b.path()});
  ASSERT_TRUE(inA.ok() && inB.ok());
  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const NetworkNamespace nsA = FindNetworkNamespace(a.path()).ns;
  const NetworkNamespace nsB = FindNetworkNamespace(b.path()).ns;
  const Sockets expectA = ssSockets(a.path(), a.name()), expectB = ssSockets(b.path(), b.name());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  const auto reader = [&](const NetworkNamespace& ns, const Sockets& expected) {
    const std::uint64_t home = ownNamespace();
    for (int i = 0; i < 30; ++i) {
      const auto s = TakeSnapshots(*iph, {&ns, 1}, withPeers());
      if (s[0].err || socketsOf(s[0].snapshot) != expected) ++wrong;
      if (ownNamespace() != home) ++wrong;
      ++reads;
    }
  };
  std::thread lister([&] {
    while (!done.load()) {
      const auto [list, err] = ListNetworkNamespaces();
      if (err || entryOf(list, nsA.inode) == nullptr || entryOf(list, nsB.inode) == nullptr)
        ++wrong;
    }
  });
  std::thread first(reader, std::cref(nsA), std::cref(expectA));
  std::thread second(reader, std::cref(nsB), std::cref(expectB));
  first.join();
  second.join();
  done = true;
  lister.join();
  EXPECT_EQ(reads.load(), 60);
  EXPECT_EQ(wrong.load(), 0);
}

// A namespace deleted while it is read: the read that entered it answers
// with its tables (it lives while the thread is in it), one after gives
// "is gone"; never a crash, nor another namespace's tables.
TEST(Namespaces, ANamespaceDeletedDuringItsReadIsReadWholeOrNotAtAll) {
  SKIP_WITHOUT_SCENES();
  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  int whole = 0;
  for (int round = 0; round < 10; ++round) {
    Named churn("churn");
    ASSERT_TRUE(churn.made());
    const NetworkNamespace ns = FindNetworkNamespace(churn.path()).ns;
    std::thread reader([&] {
      // Until it is gone.
      for (bool seenGone = false; !seenGone;) {
        const auto s = TakeSnapshots(*iph, {&ns, 1});
        if (!s[0].err) {
          // An empty namespace: nothing in it, whatever came meanwhile.
          EXPECT_TRUE(socketsOf(s[0].snapshot).empty());
          ++whole;
        } else {
          EXPECT_EQ(s[0].err.text(), "network namespace " + churn.name() + " is gone");
          seenGone = true;
        }
      }
    });
    churn.remove();
    reader.join();
  }
  EXPECT_GT(whole, 0);
}

// Few descriptors: the list and each namespace's tables are whole, or say
// that descriptors ran out; none is read as another, and nothing breaks.
TEST(Namespaces, FewDescriptorsGiveAClearErrorOrTheTables) {
  SKIP_WITHOUT_SCENES();
  const Named a("a");
  ASSERT_TRUE(a.made());
  Holder inA({a.path()});
  ASSERT_TRUE(inA.ok());
  const Sockets expected = ssSockets(a.path(), a.name());
  int failures = 0;
  for (const rlim_t spare : {0, 1, 2, 3, 5, 8, 16, 64}) {
    SCOPED_TRACE(spare);
    const int status = inChild([&] {
      auto [iph, err] = New();
      if (err) return 10;
      const NetworkNamespace ns = FindNetworkNamespace(a.path()).ns;
      // Every descriptor below the limit taken, but `spare` of them.
      const rlimit limit{256, 256};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
      std::vector<int> taken;
      for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
      for (rlim_t i = 0; i < spare && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
      }
      // The list is whole, or says that it could not be.
      const auto listed = ListNetworkNamespaces();
      if (listed.err
              ? listed.err.text() != "cannot list the network namespaces: Too many open files"
              : entryOf(listed.namespaces, ns.inode) == nullptr) {
        return 15;
      }
      const auto s = TakeSnapshots(*iph, {&ns, 1}, withPeers());
      // Each table read whole, or failed for want of descriptors.
      const std::string ranOut = platform::systemErrorText(abi::wsaTooManyOpenFiles);
      bool failed = false;
      Snapshot read;
      for (std::size_t t = 0; t < read.tables.size(); ++t) {
        const Error& tableErr = s[0].snapshot.tables[t].err;
        if (tableErr && std::string(tableErr.text()).find(ranOut) == std::string::npos) return 13;
        failed = failed || tableErr;
        if (!tableErr) read.tables[t] = s[0].snapshot.tables[t];
      }
      const Sockets got = socketsOf(read);
      for (const auto& [key, pid] : got) {
        const auto wanted = expected.find(key);
        if (wanted == expected.end() || wanted->second != pid) return 12;
      }
      if (!failed && got != expected) return 14;
      return failed ? 1 : 0;
    });
    EXPECT_TRUE(status == 0 || status == 1) << status;
    failures += status == 1 ? 1 : 0;
  }
  EXPECT_GT(failures, 0);  // the fewest do run out
}

// A storm of signals while namespaces are read: every answer whole, and no
// handler runs on a thread of the library's.
TEST(Namespaces, ASignalStormDuringTheReadsLosesNothing) {
  SKIP_WITHOUT_SCENES();
  const int status = inChild([] {
    Named a("a"), b("b");
    if (!a.made() || !b.made()) return 10;
    Holder inA({a.path()}), inB({b.path()});
    if (!inA.ok() || !inB.ok()) return 11;
    static std::atomic<pid_t> caller{0};
    static std::atomic<int> onLibraryThreads{0};
    caller = gettid();
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {
      if (gettid() != caller.load()) ++onLibraryThreads;
    };
    sigaction(SIGALRM, &quiet, nullptr);  // no SA_RESTART: calls are cut short
    const itimerval every{{0, 200}, {0, 200}};
    const std::vector<NetworkNamespace> namespaces = {FindNetworkNamespace(a.path()).ns,
                                                      FindNetworkNamespace(b.path()).ns};
    const Sockets expectA = ssSockets(a.path(), a.name()), expectB = ssSockets(b.path(), b.name());
    auto [iph, err] = New();
    if (err) return 12;
    setitimer(ITIMER_REAL, &every, nullptr);
    int result = 0;
    for (int i = 0; i < 20 && result == 0; ++i) {
      const auto s = TakeSnapshots(*iph, namespaces, withPeers());
      if (s[0].err || s[1].err)
        result = 13;
      else if (socketsOf(s[0].snapshot) != expectA || socketsOf(s[1].snapshot) != expectB)
        result = 14;
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    if (result == 0 && onLibraryThreads.load() != 0) result = 15;
    return result;
  });
  EXPECT_EQ(status, 0);
}

// Without CAP_SYS_ADMIN the caller's own namespace is read, and another
// cannot be entered: an error that says so.
TEST(Namespaces, AnUnprivilegedCallerReadsItsOwnAndIsToldWhyNotOthers) {
  SKIP_WITHOUT_SCENES();
  const Named a("a");
  ASSERT_TRUE(a.made());
  const std::string& name = a.name();
  const int status = inChild([&] {
    const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    prctl(PR_SET_DUMPABLE, 1);  // a process that changed its ids may read its own /proc again
    const auto [list, err] = ListNetworkNamespaces();
    if (err) return 11;
    const NetworkNamespace* own = list.empty() || !list.front().caller ? nullptr : &list.front();
    const NetworkNamespace* other = nullptr;
    for (const auto& ns : list) {
      if (ns.name == name) other = &ns;
    }
    if (own == nullptr || other == nullptr) return 12;
    auto [iph, herr] = New();
    if (herr) return 13;
    const std::vector<NetworkNamespace> both = {*own, *other};
    const auto s = TakeSnapshots(*iph, both);
    if (s[0].err) return 14;
    bool seen = false;
    for (const auto& e : s[0].snapshot.tables[0].listeners) {
      seen = seen || e.LocalPort() == localPort(listener);
    }
    if (!seen) return 15;
    const std::string expected =
        "cannot enter network namespace " + name +
        " without CAP_SYS_ADMIN: " + platform::systemErrorText(abi::errorAccessDenied);
    return s[1].err.text() == expected ? 0 : 16;
  });
  EXPECT_EQ(status, 0);
}

// Where no thread can be had (a sandbox that refuses clone3), the caller's
// own namespace is still read, on the calling thread; another one says why
// it is not: the calling thread never enters it in their place.
TEST(Namespaces, WithoutThreadsTheCallersOwnIsReadAndAnotherSaysWhyNot) {
  SKIP_WITHOUT_SCENES();
  const Named a("a");
  ASSERT_TRUE(a.made());
  const std::string& name = a.name();
  const std::string path = a.path();
  const int status = inChild([&] {
    if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return 10;
    const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    auto [iph, err] = New();
    if (err) return 11;
    const std::vector<NetworkNamespace> both = {FindNetworkNamespace(std::to_string(getpid())).ns,
                                                FindNetworkNamespace(path).ns};
    if (!both[0].caller || both[1].inode == 0) return 12;
    if (!testing::refuseSystemCall(SYS_clone3, EAGAIN)) return 77;
    const std::uint64_t home = ownNamespace();
    const auto s = TakeSnapshots(*iph, both);
    if (ownNamespace() != home) return 13;
    if (s[0].err || s[0].snapshot.tables[0].listeners.size() != 1 ||
        s[0].snapshot.tables[0].listeners[0].LocalPort() != localPort(listener) ||
        s[0].snapshot.tables[0].listeners[0].Pid() != getpid()) {
      return 14;
    }
    return s[1].err.text() == "cannot start a thread to enter network namespace " + name ? 0 : 15;
  });
  if (status == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(status, 0);
}

// A sandbox that refuses setns to a caller with CAP_SYS_ADMIN: the refusal,
// not the capability, is named.
TEST(Namespaces, ASandboxThatRefusesToEnterIsNotTakenForAMissingCapability) {
  SKIP_WITHOUT_SCENES();
  const Named a("a");
  ASSERT_TRUE(a.made());
  const std::string& name = a.name();
  const std::string path = a.path();
  const int status = inChild([&] {
    auto [iph, err] = New();
    if (err) return 10;
    const NetworkNamespace ns = FindNetworkNamespace(path).ns;
    if (!testing::refuseSystemCall(SYS_setns, EPERM)) return 77;
    const auto s = TakeSnapshots(*iph, {&ns, 1});
    return s[0].err.text() == "cannot enter network namespace " + name + ": " +
                                  platform::systemErrorText(abi::errorAccessDenied)
               ? 0
               : 11;
  });
  if (status == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(status, 0);
}

// A thread that entered a namespace by itself: that one is its own, listed
// first with a path of the thread's, and read in place.
TEST(Namespaces, AThreadThatEnteredANamespaceListsAndReadsItAsItsOwn) {
  SKIP_WITHOUT_SCENES();
  const Named a("a");
  ASSERT_TRUE(a.made());
  Holder inA({a.path()});
  ASSERT_TRUE(inA.ok());
  const auto iph = handle();
  ASSERT_NE(iph, nullptr);
  const Sockets expected = ssSockets(a.path(), a.name());
  std::thread entered([&] {
    ASSERT_TRUE(enter(a.path()));
    const auto [list, err] = ListNetworkNamespaces();
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list.front().caller);
    EXPECT_EQ(list.front().inode, inodeAt(a.path()));
    EXPECT_EQ(list.front().name, a.name());
    EXPECT_EQ(list.front().pid, std::min<std::int64_t>(getpid(), inA.pid()));
    const auto s = TakeSnapshots(*iph, {&list.front(), 1}, withPeers());
    EXPECT_FALSE(s[0].err) << s[0].err.text();
    EXPECT_EQ(socketsOf(s[0].snapshot), expected);
    EXPECT_EQ(ownNamespace(), inodeAt(a.path()));
  });
  entered.join();
}

}  // namespace
}  // namespace iphelper
