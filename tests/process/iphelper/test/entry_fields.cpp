// entry-fields: every entry of the four tables with each of its fields, one
// line each, so that tests can check the accessors on a system's own tables.

#include <cstdio>
#include <string>

#include <iphelper/iphelper.h>
#include "platform/output.h"

int main() {
  using namespace iphelper;
  platform::prepareStandardStreams();
  const auto [iph, err] = New();
  if (err) {
    std::printf("error: %s\n", std::string(err.text()).c_str());
    return 2;
  }
  for (const auto protocol : {TCP, UDP}) {
    for (const auto version : {IPv4, IPv6}) {
      const Tables tables = iph->GetTables(protocol, version);
      if (tables.err) return 2;
      for (const auto* list : {&tables.connections, &tables.listeners}) {
        for (const auto& e : *list) {
          std::printf("%s pid=%lld local=%s:%u%%%u remote=%s:%u%%%u state=%u(%s)\n",
                      e.Protocol() == TCP ? "tcp" : "udp", static_cast<long long>(e.Pid()),
                      e.LocalIP().String().c_str(), unsigned{e.LocalPort()}, e.LocalScopeId(),
                      e.RemoteIP().String().c_str(), unsigned{e.RemotePort()}, e.RemoteScopeId(),
                      static_cast<unsigned>(e.State()), std::string(StateName(e.State())).c_str());
        }
      }
    }
  }
  return 0;
}
