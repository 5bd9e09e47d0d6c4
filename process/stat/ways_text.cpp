// The line of --version that says how the system's library reads.

#include <string>

#include "process/stat/stat.h"
#include "process/stat/text.h"

namespace iphelper::stat {

std::string waysText(const Ways& ways) {
  if (ways.err) return {};  // a library that keeps no record of its ways (Windows')
  std::string text = "kernel iterators: ";
  text += StateName(ways.iterators);
  if (!ways.reason.empty()) text += ": " + ways.reason;
  if (ways.iterators == IteratorState::Loaded) {
    std::string serves = ways.tcpTables ? ", TCP tables" : "";
    serves += ways.udpTables ? ", UDP tables" : "";
    serves += ways.owners ? ", owners" : "";
    if (!serves.empty()) text += " (" + serves.substr(2) + ")";
  }
  // The calls by way, where there were any (--version makes none).
  if (ways.tablesByNetlink + ways.tablesByIterators + ways.ownersByScan + ways.ownersByIterators) {
    text += "; tables by netlink ";
    appendNumber(text, ways.tablesByNetlink);
    text += ", by iterators ";
    appendNumber(text, ways.tablesByIterators);
    text += "; owners by /proc ";
    appendNumber(text, ways.ownersByScan);
    text += ", by iterators ";
    appendNumber(text, ways.ownersByIterators);
  }
  text += "\n";
  return text;
}

}  // namespace iphelper::stat
