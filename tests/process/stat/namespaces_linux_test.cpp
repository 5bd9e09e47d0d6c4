// iphelper-stat's collection over namespaces against the live kernel: a
// namespace that vanished between the list and the read is told and left
// out of --all-namespaces, and fails -N. Needs root and ip; skipped without.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/namespaces.h>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

TEST(StatNamespaces, OneThatVanishedSinceTheListIsToldAndTheRestListed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  const std::string name = "iph" + std::to_string(getpid()) + "-gone";
  if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot make a namespace here";
  NetworkNamespaces listed = ListNetworkNamespaces();
  const bool deleted = std::system(("ip netns delete " + name).c_str()) == 0;
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(listed.err);
  NetworkNamespace gone, own;
  for (const NetworkNamespace& ns : listed.namespaces) {
    if (ns.name == name) gone = ns;
    if (ns.caller) own = ns;
  }
  ASSERT_EQ(gone.name, name);
  ASSERT_TRUE(own.caller);

  const Opened opened = New();
  ASSERT_FALSE(opened.err) << opened.err.text();
  System system;
  system.listNamespaces = [&] { return NetworkNamespaces{{own, gone}, {}}; };
  Options options;
  options.allNamespaces = true;
  Owners owners(system, false);
  const Collected all = collectNamespaces(*opened.iph, options, system, owners);
  ASSERT_FALSE(all.err) << all.err.text();
  ASSERT_EQ(all.notes.size(), 1u);
  EXPECT_NE(all.notes[0].find(name), std::string::npos) << all.notes[0];
  EXPECT_NE(all.notes[0].find("is gone"), std::string::npos) << all.notes[0];
  for (const Endpoint& e : all.endpoints) EXPECT_EQ(e.netns->inode, own.inode);

  // -N of it is the listing's error, as a read that fails.
  Options one;
  one.netns = gone;
  const Collected alone = collectNamespaces(*opened.iph, one, system, owners);
  EXPECT_TRUE(alone.err);
  EXPECT_TRUE(alone.endpoints.empty());
  std::vector<std::string> told;
  const Error err = run(
      *opened.iph, one, system, [](std::string_view) { return true; },
      [&told](std::string_view line) { told.emplace_back(line); });
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err.text()).find("is gone"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace iphelper::stat
