#include <algorithm>
#include <cstdint>
#include <limits>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

template <class Value>
bool anyOf(const std::vector<Value>& wanted, Value value) {
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), value) != wanted.end();
}

}  // namespace

Endpoint Endpoint::of(const connectionEntry& entry, std::uint8_t ipVersion) {
  Endpoint e;
  e.protocol = entry.Protocol();
  e.ipVersion = ipVersion;
  e.localIP = entry.LocalIP();
  e.localPort = entry.LocalPort();
  e.localScopeId = entry.LocalScopeId();
  e.remoteIP = entry.RemoteIP();
  e.remotePort = entry.RemotePort();
  e.remoteScopeId = entry.RemoteScopeId();
  e.state = entry.State();
  e.pid = entry.Pid();
  return e;
}

bool Endpoint::hasPeer() const noexcept {
  return protocol == TCP && state != TcpState::Listen && remoteIP.size() != 0;
}

bool selected(const Options& options, const Endpoint& e) noexcept {
  if (!(e.protocol == TCP ? options.tcp : options.udp)) return false;
  if (!(e.ipVersion == IPv4 ? options.ipv4 : options.ipv6)) return false;
  if (options.listening && e.protocol == TCP && e.state != TcpState::Listen) return false;
  if (!options.states.empty() && (e.protocol != TCP || !anyOf(options.states, e.state)))
    return false;
  if (!options.ports.empty() && !anyOf(options.ports, e.localPort) &&
      !(e.hasPeer() && anyOf(options.ports, e.remotePort))) {
    return false;
  }
  if (!options.pids.empty() && (e.pid < 0 || e.pid > std::numeric_limits<std::uint32_t>::max() ||
                                !anyOf(options.pids, static_cast<std::uint32_t>(e.pid)))) {
    return false;
  }
  return true;
}

std::optional<std::string_view> OwnerNames::nameOf(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto [at, added] = names_.try_emplace(pid);
  if (added) {
    Owner owner = lookup_(static_cast<std::uint32_t>(pid));
    if (!owner.err) at->second = std::move(owner.name);
  }
  if (!at->second) return std::nullopt;
  return std::string_view(*at->second);
}

Collected collect(const IPHelper& iph, const Options& options, OwnerNames& owners) {
  struct Table {
    std::uint8_t protocol, ipVersion;
  };
  constexpr Table order[] = {{TCP, IPv4}, {TCP, IPv6}, {UDP, IPv4}, {UDP, IPv6}};
  Collected result;
  for (const auto& table : order) {
    if (!(table.protocol == TCP ? options.tcp : options.udp)) continue;
    if (!(table.ipVersion == IPv4 ? options.ipv4 : options.ipv6)) continue;
    auto [connections, listeners, err] = iph.GetTables(table.protocol, table.ipVersion);
    if (err) return {{}, err};
    // Room for the whole table at once: growing by doubling would hold a large
    // table's endpoints twice over.
    result.endpoints.reserve(result.endpoints.size() + connections.size() + listeners.size());
    for (const auto* list : {&listeners, &connections}) {
      for (const auto& entry : *list) {
        Endpoint e = Endpoint::of(entry, table.ipVersion);
        if (selected(options, e)) result.endpoints.push_back(e);
      }
    }
  }
  for (auto& e : result.endpoints) e.process = owners.nameOf(e.pid);
  return result;
}

}  // namespace iphelper::stat
