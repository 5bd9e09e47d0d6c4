// The pure parts of the namespace listing: mountinfo's namespace mounts,
// `ip netns` names, the merge of what the mounts and processes name, and
// how many threads enter namespaces.

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/kernel/netns.h"
#include "platform/linux/library/namespaces.h"

namespace iphelper::platform::kernel {
namespace {

// Feeds hand-written text, paths and identities to the steps that turn mounts and processes into a
// list of network namespaces. Mountinfo text becomes mounts with a path, a device and an inode,
// and a mount's path may yield a name. Identities are compared by device, inode and, where known,
// id, and the merge joins mounts, processes and the caller on the same rule. The tests share no
// state.
TEST(NamespaceMounts, AreTheNsfsMountsOfNetworkNamespaces) {
  // The optional fields before the lone dash number from none to two here, so the file system type
  // has no fixed position. The ext4 line has a root that merely looks like a namespace, the blank
  // line is skipped, and the last line counts without a newline.
  const std::string mountinfo =
      "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      "51 50 0:7 net:[4026532172] /run/netns/blue rw shared:2 - nsfs nsfs rw\n"
      "52 50 0:7 net:[4026532235] /run/netns/with\\040space rw shared:3 master:1 - nsfs nsfs rw\n"
      "53 50 0:7 mnt:[4026532300] /run/mntns/x rw - nsfs nsfs rw\n"
      "54 32 0:7 net:[4026532298] /tmp/held rw - nsfs nsfs rw\n"
      "55 32 254:0 /net:[1] /srv/odd rw - ext4 /dev/vda rw\n"
      "\n"
      "56 32 0:7 net:[4026532400] /run/docker/netns/4f3c rw - nsfs nsfs rw";
  std::vector<NamespaceMount> mounts;
  ASSERT_TRUE(parseNamespaceMounts(mountinfo, mounts));
  // Octal \040 is 4 * 8 = 32, a space, so the path comes out unescaped.
  const std::vector<NamespaceMount> expected = {
      {"/run/netns/blue", makedev(0, 7), 4026532172},
      {"/run/netns/with space", makedev(0, 7), 4026532235},
      {"/tmp/held", makedev(0, 7), 4026532298},
      {"/run/docker/netns/4f3c", makedev(0, 7), 4026532400},
  };
  EXPECT_EQ(mounts, expected);

  // Each line breaks one rule. The third has eleven fields, so a count of fields alone would let
  // it pass; \777 is 511, more than a byte holds.
  const struct {
    const char* name;
    const char* line;
  } broken[] = {
      {"too few fields", "51 50 0:7 net:[4026532172] /run/netns/blue rw\n"},
      {"no separator", "51 50 0:7 net:[1] /run/netns/a rw shared:2 x nsfs nsfs rw\n"},
      {"nothing after the separator", "51 50 0:7 net:[1] /a rw a b c d -\n"},
      {"an inode that is no number", "51 50 0:7 net:[x1] /run/netns/a rw - nsfs nsfs rw\n"},
      {"a device that is no number", "51 50 0-7 net:[1] /run/netns/a rw - nsfs nsfs rw\n"},
      {"a cut escape", "51 50 0:7 net:[1] /run/netns/a\\04 rw - nsfs nsfs rw\n"},
      {"an escape out of range", "51 50 0:7 net:[1] /run/netns/a\\777 rw - nsfs nsfs rw\n"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    std::vector<NamespaceMount> none;
    EXPECT_FALSE(parseNamespaceMounts(b.line, none));
    EXPECT_TRUE(none.empty());
  }
}

TEST(NamespaceName, IsTheNameOfAMountThatIpNetnsMade) {
  // An empty name means the path is not an entry directly inside a netns directory: a deeper path,
  // the bare directory, ".." and a directory that only shares the prefix all give none.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/run/netns/blue", "blue"},
      {"/var/run/netns/blue", "blue"},
      {"/run/netns/with space", "with space"},
      {"/run/netns/", ""},
      {"/run/netns/a/b", ""},
      {"/run/netns/..", ""},
      {"/run/netnsx/a", ""},
      {"/run/docker/netns/4f3c", ""},
      {"/proc/1/ns/net", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(namespaceName(c.path), c.name);
  }
}

// The numbers are device, inode and id, and an id of 0 means it is not known. Device and inode
// must match in each case; an id of 0 on either side leaves the decision to them.
TEST(SameNamespace, TakesTheIdsWhereBothHaveOne) {
  EXPECT_TRUE(sameNamespace({7, 100, 5}, {7, 100, 5}));
  EXPECT_TRUE(sameNamespace({7, 100, 0}, {7, 100, 5}));
  EXPECT_TRUE(sameNamespace({7, 100, 5}, {7, 100, 0}));
  // An inode number that another namespace took once the first was gone.
  EXPECT_FALSE(sameNamespace({7, 100, 5}, {7, 100, 6}));
  EXPECT_FALSE(sameNamespace({7, 100, 5}, {8, 100, 5}));
  EXPECT_FALSE(sameNamespace({7, 100, 5}, {7, 101, 5}));
}

TEST(MergeNamespaces, ListsEachOnceWithItsNamePathAndLowestPid) {
  const NamespaceIdentity host{7, 4026531840, 1}, blue{7, 4026532172, 20}, red{7, 4026532235, 21},
      held{7, 4026532298, 22}, container{7, 4026532400, 23}, reused{7, 4026532172, 30};
  const std::vector<MountedNamespace> mounts = {
      {"/run/netns/red", red},    {"/run/netns/blue", blue},
      {"/run/netns/azure", blue},  // a second name: the first by order names it
      {"/tmp/held", held},        {"/run/docker/netns/4f3c", container},
  };
  // Container's higher pid 900 comes before 812, so taking the first process seen instead of the
  // lowest would fail.
  const std::vector<ProcessNamespace> processes = {
      {1, host},        {2, host},
      {900, container}, {812, container},
      {815, red},       {960, {7, 4026532172, 0}},  // blue without its id: the same namespace
      {970, reused},                                // blue's inode, another id: another namespace
  };
  const ListedNamespace caller{host, {}, "/proc/500/task/501/ns/net", 500, true};
  // The caller's namespace comes first, then the named ones by name, then the unnamed ones, here
  // by rising inode. A mount's path is preferred to a /proc path, and pid 0 means that no process
  // was seen, as for held.
  const std::vector<ListedNamespace> expected = {
      {host, "", "/proc/1/ns/net", 1, true},
      {blue, "azure", "/run/netns/azure", 960, false},
      {red, "red", "/run/netns/red", 815, false},
      {reused, "", "/proc/970/ns/net", 970, false},
      {held, "", "/tmp/held", 0, false},
      {container, "", "/run/docker/netns/4f3c", 812, false},
  };
  EXPECT_EQ(mergeNamespaces(mounts, processes, caller), expected);
}

TEST(MergeNamespaces, TheCallersOwnIsListedWhereNoProcessShowsIt) {
  // A thread that entered a namespace alone: its process's main thread is elsewhere.
  const NamespaceIdentity host{7, 4026531840, 1}, entered{7, 4026532500, 40};
  const std::vector<ProcessNamespace> processes = {{1, host}, {500, host}};
  const ListedNamespace caller{entered, {}, "/proc/500/task/501/ns/net", 500, true};
  // Host loses the caller's mark although process 500 is in it, because the mark follows the
  // calling thread's namespace.
  const std::vector<ListedNamespace> expected = {
      {entered, "", "/proc/500/task/501/ns/net", 500, true},
      {host, "", "/proc/1/ns/net", 1, false},
  };
  EXPECT_EQ(mergeNamespaces({}, processes, caller), expected);
}

// The count is divided by 16 and rounded up, then capped: 17 gives 2, 50 gives 4, and 500 would
// give 32 but stops at 4, or at 2 on two cores. Zero cores still gives one thread.
TEST(NamespaceThreads, OneForEverySixteenAtMostFourWithinTheCores) {
  const struct {
    std::size_t count, cores, threads;
  } cases[] = {
      {1, 15, 1},   {16, 15, 1}, {17, 15, 2}, {50, 15, 4},
      {500, 15, 4}, {500, 2, 2}, {500, 1, 1}, {3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " namespaces, " + std::to_string(c.cores) + " cores");
    EXPECT_EQ(library::namespaceThreads(c.count, c.cores), c.threads);
  }
}

}  // namespace
}  // namespace iphelper::platform::kernel
