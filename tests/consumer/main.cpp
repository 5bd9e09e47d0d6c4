// Lists every endpoint through the installed library: one line per endpoint,
// prefixed with its table's name.
#include <cstdio>

#include <iphelper/iphelper.h>

// Opens the library, then fetches the four tables in turn and prints each one's connections before
// its listeners. The first error goes to standard error and ends the run with 1, after the lines
// of earlier tables.
int main() {
  auto [iph, err] = iphelper::New();
  if (err) {
    // The explicit length means the text needs no terminating null; the precision argument must be
    // an int.
    std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(err.text().size()),
                 err.text().data());
    return 1;
  }
  struct Table {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t ipVersion;
  };
  for (const Table table :
       {Table{"TCP4", iphelper::TCP, iphelper::IPv4}, Table{"TCP6", iphelper::TCP, iphelper::IPv6},
        Table{"UDP4", iphelper::UDP, iphelper::IPv4},
        Table{"UDP6", iphelper::UDP, iphelper::IPv6}}) {
    auto [connections, listeners, qerr] = iph->GetTables(table.protocol, table.ipVersion);
    if (qerr) {
      std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(qerr.text().size()),
                   qerr.text().data());
      return 1;
    }
    for (const auto* list : {&connections, &listeners})
      for (const auto& entry : *list) std::printf("%s %s\n", table.name, entry.String().c_str());
  }
  return 0;
}
