/*
 * Prints the TCP and UDP tables of one handle as plain text, in the order of the sections array,
 * which pairs each heading with the arguments of its query. runListing fetches one table at a time
 * and writeEntries turns its entries into lines. The first error ends the run, with what came
 * before it already written.
 */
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

// Lines in blocks of 64 KiB, not a system call a line: at 100,000 sockets
// those took up to a tenth of the listing's time.
void writeEntries(const std::vector<connectionEntry>& entries, TextSink& out) {
  constexpr std::size_t blockSize = std::size_t{64} << 10;
  std::string block;
  for (const auto& entry : entries) {
    block += entry.String();
    block += '\n';
    if (block.size() >= blockSize) {
      out.write(block);
      block.clear();
    }
  }
  if (!block.empty()) out.write(block);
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
