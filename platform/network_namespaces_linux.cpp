// The machine's network namespaces on Linux: from every process's
// /proc/PID/ns/net and the bind mounts in mountinfo.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include <iphelper/namespaces.h>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/netns.h"
#include "platform/linux/kernel/number.h"

namespace iphelper {
namespace {

using platform::kernel::Descriptor;

// Takes the listed namespace by value so that its name and path can be moved out; a caller that
// still needs its own copy must not move it in.
NetworkNamespace publicForm(platform::kernel::ListedNamespace listed) {
  return {listed.identity.device, listed.identity.inode,  listed.identity.id,
          std::move(listed.name), std::move(listed.path), listed.pid,
          listed.caller};
}

std::string message(int error) { return std::generic_category().message(error); }

// The name of the namespace `identity` among its bind mounts, the first by
// order; empty where it has none, or the mounts cannot be read.
std::string nameOf(const platform::kernel::NamespaceIdentity& identity) {
  std::vector<platform::kernel::NamespaceMount> mounts;
  // Unreadable mounts count as no name, so a lookup still succeeds, only with an empty name.
  if (platform::kernel::readNamespaceMounts(mounts) != 0) return {};
  std::string_view name;
  for (const auto& mount : mounts) {
    // Both numbers must match, as an inode number is unique only within its device.
    if (mount.device != identity.device || mount.inode != identity.inode) continue;
    const std::string_view n = platform::kernel::namespaceName(mount.path);
    // The smallest name wins whatever the order of the mounts: of "red" and "blue", "blue" is
    // kept. `name` is only a view, hence the copy into a string on return, made before `mounts`
    // goes.
    if (!n.empty() && (name.empty() || n < name)) name = n;
  }
  return std::string(name);
}

FoundNetworkNamespace failed(std::string text) { return {{}, Error(std::move(text))}; }

}  // namespace

NetworkNamespaces ListNetworkNamespaces() {
  auto [listed, error] = platform::kernel::listNetworkNamespaces();
  // An error gives an empty list, even if some namespaces were found before it.
  if (error != 0) return {{}, Error("cannot list the network namespaces: " + message(error))};
  NetworkNamespaces result;
  result.namespaces.reserve(listed.size());
  for (auto& ns : listed) result.namespaces.push_back(publicForm(std::move(ns)));
  return result;
}

FoundNetworkNamespace FindNetworkNamespace(std::string_view what) {
  try {
    // Must come before the digit test, since all_of holds for an empty text and would take it for
    // a pid.
    if (what.empty()) return failed("a network namespace is named by a name, a path or a pid");
    NetworkNamespace ns;
    std::uint32_t pid = 0;
    const std::string text(what);
    // Digits alone are taken as a pid: "42" becomes /proc/42/ns/net. A namespace whose name is all
    // digits is reached by its path, /run/netns/42.
    if (std::all_of(what.begin(), what.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (!platform::kernel::parseNumber(what, pid) || pid == 0) {
        return failed("no process has pid " + text);
      }
      ns.path = "/proc/" + std::to_string(pid) + "/ns/net";
      ns.pid = pid;
    } else if (what.find('/') != std::string_view::npos) {
      ns.path = text;
    } else if (what == "." || what == "..") {
      // Under /run/netns/ these two would lead to a directory, not to a namespace's file.
      return failed("no network namespace is named " + text);
    } else {
      ns.path = "/run/netns/" + text;
    }
    const Descriptor file(platform::kernel::openNamespace(AT_FDCWD, ns.path.c_str()));
    if (file.get() < 0) {
      // Saved first, because building the messages below may change errno.
      const int e = errno;
      if (e == ENOENT && pid != 0) return failed("no process has pid " + text);
      // The path differs from the text only for a bare name here, as pids have returned above; a
      // missing path given with a slash gets the system's text instead.
      if (e == ENOENT && ns.path != text) return failed("no network namespace is named " + text);
      return failed("cannot open network namespace " + text + ": " + message(e));
    }
    const auto opened = platform::kernel::namespaceOf(file.get());
    if (opened.error != 0) {
      return failed("cannot open network namespace " + text + ": " + message(opened.error));
    }
    if (!opened.network) return failed(ns.path + " names no network namespace");
    ns.device = opened.identity.device;
    ns.inode = opened.identity.inode;
    ns.id = opened.identity.id;
    ns.name = platform::kernel::namespaceName(ns.path);
    if (ns.name.empty()) ns.name = nameOf(opened.identity);
    const auto own = platform::kernel::callerNamespace();
    // If the caller's own namespace cannot be read, the answer is still given, with `caller`
    // false.
    ns.caller = own.error == 0 && platform::kernel::sameNamespace(own.identity, opened.identity);
    return {std::move(ns), {}};
  } catch (const std::bad_alloc&) {
    return failed("cannot find a network namespace: " + message(ENOMEM));
  }
}

}  // namespace iphelper
