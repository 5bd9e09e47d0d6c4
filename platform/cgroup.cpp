#include "platform/cgroup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace iphelper::platform {
namespace {

constexpr std::size_t none = std::string_view::npos;

// The next line of `text` from `at`, and where the one after starts.
std::string_view lineAt(std::string_view text, std::size_t& at) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

struct CgroupLine {
  std::string_view id, controllers, path;
};

// "ID:CONTROLLERS:PATH"; false for a line of another shape. The path may hold
// colons itself.
bool parseLine(std::string_view line, CgroupLine& out) {
  const std::size_t first = line.find(':');
  if (first == none) return false;
  const std::size_t second = line.find(':', first + 1);
  if (second == none) return false;
  out = {line.substr(0, first), line.substr(first + 1, second - first - 1),
         line.substr(second + 1)};
  return !out.id.empty() && out.path.starts_with('/');
}

bool isHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Every runtime here names a container by 64 hexadecimal digits.
bool isContainerId(std::string_view s) { return s.size() == 64 && isHex(s); }

// A pod's uid: a UUID, or the 32 hexadecimal digits of a static pod's hash.
bool isPodUid(std::string_view s) {
  if (s.size() == 32) return isHex(s);
  if (s.size() != 36) return false;
  for (const std::size_t dash : {8, 13, 18, 23}) {
    if (s[dash] != '-') return false;
  }
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) &&
         isHex(s.substr(19, 4)) && isHex(s.substr(24));
}

// The type of the unit named `name` ("service", "slice"), or empty where
// `name` names no unit that can hold processes.
std::string_view unitType(std::string_view name) {
  static constexpr std::array<std::string_view, 6> types = {"service", "scope", "slice",
                                                            "socket",  "mount", "swap"};
  const std::size_t dot = name.rfind('.');
  if (dot == none || dot == 0) return {};
  const std::string_view type = name.substr(dot + 1);
  if (std::find(types.begin(), types.end(), type) == types.end()) return {};
  const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
  });
  return valid ? type : std::string_view();
}

// The components of `path`, as systemd wrote them before escaping: it puts
// a '_' before a name that could be taken for a cgroup's own file.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, end - at);
    if (part.starts_with('_')) part.remove_prefix(1);
    if (!part.empty()) parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// The index of the first unit past the slices from `at`, or none.
std::size_t unitPastSlices(const std::vector<std::string_view>& parts, std::size_t at) {
  while (at < parts.size() && unitType(parts[at]) == "slice") ++at;
  return at < parts.size() && !unitType(parts[at]).empty() ? at : none;
}

bool isUserManager(std::string_view unit) {
  return unit.starts_with("user@") && unit.ends_with(".service");
}

// The container id and runtime that component `part` names, where it names one.
bool containerOf(std::string_view part, std::string_view parent, Service& service) {
  static constexpr struct {
    std::string_view prefix, runtime;
  } named[] = {
      {"docker-", "docker"},      {"libpod-conmon-", "podman"},
      {"libpod-", "podman"},      {"cri-containerd-", "containerd"},
      {"crio-conmon-", "cri-o"},  {"crio-", "cri-o"},
      {"nerdctl-", "containerd"},
  };
  if (part.ends_with(".scope")) part.remove_suffix(6);
  for (const auto& [prefix, runtime] : named) {
    if (part.starts_with(prefix) && isContainerId(part.substr(prefix.size()))) {
      service.containerId = part.substr(prefix.size());
      service.runtime = runtime;
      return true;
    }
  }
  // cgroupfs' layouts name the cgroup by the id alone: /docker/ID, and a
  // pod's containers under it.
  if (!isContainerId(part)) return false;
  service.containerId = part;
  service.runtime = parent == "docker" ? "docker" : "";
  return true;
}

// The pod uid that component `part` names, where it names one.
bool podOf(std::string_view part, bool underKubepods, Service& service) {
  std::string uid;
  if (part.starts_with("kubepods") && part.ends_with(".slice")) {
    const std::size_t pod = part.rfind("-pod");
    if (pod == none || pod + 4 > part.size() - 6) return false;
    uid = part.substr(pod + 4, part.size() - pod - 4 - 6);
    std::replace(uid.begin(), uid.end(), '_', '-');
  } else if (underKubepods && part.starts_with("pod")) {
    uid = part.substr(3);
  }
  if (!isPodUid(uid)) return false;
  service.podUid = std::move(uid);
  return true;
}

}  // namespace

std::string_view cgroupPath(std::string_view procCgroup) {
  std::string_view unified, systemd, controller;
  bool hasUnified = false;
  for (std::size_t at = 0; at < procCgroup.size();) {
    CgroupLine line;
    if (!parseLine(lineAt(procCgroup, at), line)) continue;
    if (line.id == "0" && line.controllers.empty()) {
      unified = line.path;
      hasUnified = true;
    } else if (line.controllers == "name=systemd") {
      systemd = line.path;
    } else if (controller.empty() || controller == "/") {
      controller = line.path;
    }
  }
  const std::string_view v1 =
      !systemd.empty() && (systemd != "/" || controller.empty()) ? systemd : controller;
  if (hasUnified && (unified != "/" || v1.empty() || v1 == "/")) return unified;
  return v1;
}

Service serviceOfCgroup(std::string_view path) {
  Service service;
  service.cgroup = path;
  const std::vector<std::string_view> parts = components(path);
  if (const std::size_t unit = unitPastSlices(parts, 0); unit != none) {
    service.unit = parts[unit];
    if (isUserManager(parts[unit])) {
      if (const std::size_t user = unitPastSlices(parts, unit + 1); user != none) {
        service.userUnit = parts[user];
      }
    }
  }
  // The deepest container and pod: a container started inside another runs
  // in the inner one.
  bool underKubepods = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Service found;
    if (containerOf(parts[i], i > 0 ? parts[i - 1] : std::string_view(), found)) {
      service.containerId = std::move(found.containerId);
      service.runtime = std::move(found.runtime);
    }
    if (podOf(parts[i], underKubepods, found)) service.podUid = std::move(found.podUid);
    if (parts[i].starts_with("kubepods")) underKubepods = true;
  }
  return service;
}

Service serviceOfCgroups(std::string_view procCgroup) {
  return serviceOfCgroup(cgroupPath(procCgroup));
}

}  // namespace iphelper::platform
