#include "process/iphelper/test/listing.h"

#include <string>
#include <vector>

namespace iphelper {
namespace {

struct Section {
  std::string_view heading;
  std::uint8_t protocol;
  std::uint8_t ipVersion;
};

constexpr Section sections[] = {
    {"TCP4\n", TCP, IPv4},
    {"\nTCP6\n", TCP, IPv6},
    {"\nUDP4\n", UDP, IPv4},
    {"\nUDP6\n", UDP, IPv6},
};

// Each entry line is handed over in one write of its own, so that every line
// before a failure is out before its report.
void writeEntries(const std::vector<connectionEntry>& entries, TextSink& out) {
  std::string line;
  for (const auto& entry : entries) {
    line = entry.String();
    line += '\n';
    out.write(line);
  }
}

}  // namespace

int runListing(const Opened& opened, TextSink& out, TextSink& err) {
  auto fail = [&err](const Error& e) {
    err.write("panic: " + std::string(e.text()) + "\n");
    return 2;
  };
  if (opened.err) return fail(opened.err);
  for (const auto& section : sections) {
    out.write(section.heading);
    const auto [connections, listeners, qerr] =
        opened.iph->GetTables(section.protocol, section.ipVersion);
    if (qerr) return fail(qerr);
    // Only TCP gets the two sub-headings; a UDP section prints its listeners alone, straight under
    // the heading.
    if (section.protocol == TCP) {
      out.write("Connections:\n");
      writeEntries(connections, out);
      out.write("Listeners:\n");
    }
    writeEntries(listeners, out);
  }
  return 0;
}

}  // namespace iphelper
