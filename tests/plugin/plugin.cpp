// A shared object that takes the static library in, as a plugin or a Python
// extension does: ListTcp4 prints the TCP4 table, one endpoint a line
// prefixed "TCP4 ", and returns 0, or 1 after an error on standard error.
#include <cstdio>

#include <iphelper/iphelper.h>

extern "C" __attribute__((visibility("default"))) int ListTcp4() {
  auto [iph, err] = iphelper::New();
  if (err) {
    std::fprintf(stderr, "plugin: %.*s\n", static_cast<int>(err.text().size()), err.text().data());
    return 1;
  }
  auto [connections, listeners, qerr] = iph->GetTables(iphelper::TCP, iphelper::IPv4);
  if (qerr) {
    std::fprintf(stderr, "plugin: %.*s\n", static_cast<int>(qerr.text().size()),
                 qerr.text().data());
    return 1;
  }
  for (const auto* list : {&connections, &listeners})
    for (const auto& entry : *list) std::printf("TCP4 %s\n", entry.String().c_str());
  std::fflush(stdout);
  return 0;
}
