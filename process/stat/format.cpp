/*
 * Writes endpoints and summaries either as an aligned table or as JSON. makePrinter chooses the
 * printer from the options; the printer makes the text and passes it to a sink, in blocks where it
 * can grow long, and gives up with false once the sink refuses one. textOf runs the same printers
 * with a sink that gathers everything in a string. Each printer has its own cache of interface
 * names, which lasts as long as the printer does.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

using Json = nlohmann::ordered_json;

std::string_view protocolName(std::uint8_t protocol, std::uint8_t ipVersion) {
  if (protocol == TCP) return ipVersion == IPv6 ? "tcp6" : "tcp";
  return ipVersion == IPv6 ? "udp6" : "udp";
}

void appendDecimal(std::string& out, std::uint64_t value) {
  // 20 digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out of
  // room and ec is not tested.
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

std::string decimal(std::uint64_t value) {
  std::string text;
  appendDecimal(text, value);
  return text;
}

// A name for a terminal: control characters and DEL as \xNN, so that a row
// stays one line.
void appendName(std::string& out, std::string_view name) {
  constexpr char hex[] = "0123456789abcdef";
  for (const char c : name) {
    // As a signed char, the bytes from 0x80 up, which UTF-8 uses, would be negative and pass for
    // control characters. A tab, 0x09, becomes \x09.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::string escapedName(std::string_view name) {
  std::string text;
  appendName(text, name);
  return text;
}

// The text of an empty cell, so that every row has all its fields.
constexpr std::string_view none = "-";

// Returns a view and not a copy: a temporary passed in must live until the cell is stored, as it
// does when both happen in one expression.
std::string_view cell(std::string_view text) { return text.empty() ? none : text; }

constexpr std::string_view gap = "  ";
// A threshold and not a limit: a block is handed over after the row or object that reaches it, so
// it can be somewhat longer.
constexpr std::size_t blockSize = std::size_t{64} << 10;

// Rows of cells in aligned columns: left-aligned but for the columns marked
// right; no trailing blanks. The widths come from all the rows: each row is
// made once for them and again to be written, so that no row is kept.
class Columns {
 public:
  using Row = std::vector<std::string>;
  using RowAt = std::function<void(std::size_t i, Row& cells)>;

  // right needs one value for each name in header, and no row may have more cells than header, for
  // widths and right_ are indexed by the cell's place.
  Columns(std::vector<std::string_view> header, std::vector<bool> right, bool withHeader)
      : header_(header.begin(), header.end()), right_(std::move(right)), withHeader_(withHeader) {}

  // Calls rowAt twice for each row, and it must give the same cells both times: one that grew
  // after the measuring would make the unsigned padding below wrap round to a huge count.
  bool write(std::size_t rows, const RowAt& rowAt, const BlockSink& sink) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    Row cells;
    const auto measure = [&widths](const Row& row) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    };
    if (withHeader_) measure(header_);
    for (std::size_t i = 0; i < rows; ++i) {
      rowAt(i, cells);
      measure(cells);
    }
    std::string out;
    out.reserve(blockSize + 1024);
    const auto line = [&](const Row& row) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i != 0) out += gap;
        // At width 5 the cell 42 gets three blanks in front here; a left-aligned cell gets them
        // behind it.
        if (right_[i]) out.append(widths[i] - row[i].size(), ' ');
        out += row[i];
        if (!right_[i] && i + 1 != row.size()) out.append(widths[i] - row[i].size(), ' ');
      }
      out += '\n';
    };
    if (withHeader_) line(header_);
    for (std::size_t i = 0; i < rows; ++i) {
      rowAt(i, cells);
      line(cells);
      if (out.size() >= blockSize) {
        if (!sink(out)) return false;
        out.clear();
      }
    }
    // Hands over what is left. This can be an empty block, if the last row has just filled one or
    // if there are neither rows nor a header.
    return sink(out);
  }

 private:
  Row header_;
  std::vector<bool> right_;
  bool withHeader_;
};

// Interface names by index, each asked once.
class Interfaces {
 public:
  explicit Interfaces(std::function<std::string(std::uint32_t)> lookup)
      : lookup_(std::move(lookup)) {}

  // The name of interface `index`; "" for 0 and where there is none.
  const std::string& nameOf(std::uint32_t index) {
    // An index without a name keeps the empty string put in here and is not asked again. The
    // returned reference stays good as the map grows, since unordered_map does not move its
    // elements.
    auto [at, added] = names_.try_emplace(index);
    if (added && index != 0 && lookup_) at->second = lookup_(index);
    return at->second;
  }

  // The scope as the table writes it: the name, or the number.
  std::string scopeOf(std::uint32_t index) {
    // Scope 0 gives no text, and endpointText then leaves out the % as well.
    if (index == 0) return {};
    const std::string& name = nameOf(index);
    return name.empty() ? decimal(index) : name;
  }

 private:
  std::function<std::string(std::uint32_t)> lookup_;
  std::unordered_map<std::uint32_t, std::string> names_;
};

// Empty for UDP, which has no states; the table then shows "-" and the JSON null.
std::string_view summaryState(const SummaryRow& row) {
  return row.protocol == TCP ? StateName(row.state) : std::string_view();
}

class TablePrinter final : public Printer {
 public:
  TablePrinter(const Options& options, std::function<std::string(std::uint32_t)> interfaceName)
      : header_(options.header),
        extended_(options.extended),
        interfaces_(std::move(interfaceName)) {}

  bool endpoints(std::span<const Endpoint> endpoints, const BlockSink& sink) override {
    std::vector<std::string_view> names = {"Proto", "Local Address", "Peer Address",
                                           "State", "PID",           "Process"};
    // Goes by position with names, so a column has to be added to both; only the PID is aligned to
    // the right.
    std::vector<bool> right = {false, false, false, false, true, false};
    if (extended_) {
      names.insert(names.end(), {"User", "Path"});
      right.insert(right.end(), {false, false});
    }
    const Columns table(names, right, header_);
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      const Endpoint& e = endpoints[i];
      const connectionEntry& entry = *e.entry;
      // Columns passes the same vector for each row, so the cells of the row before must go first.
      row.clear();
      row.emplace_back(protocolName(entry.Protocol(), e.ipVersion()));
      row.push_back(endpointText(entry.LocalIP(), interfaces_.scopeOf(entry.LocalScopeId()),
                                 entry.LocalPort()));
      row.push_back(e.hasPeer()
                        ? endpointText(entry.RemoteIP(), interfaces_.scopeOf(entry.RemoteScopeId()),
                                       entry.RemotePort())
                        : "*:*");
      row.emplace_back(cell(entry.Protocol() == TCP ? StateName(entry.State()) : ""));
      row.push_back(std::to_string(entry.Pid()));
      row.emplace_back(cell(e.owner ? escapedName(e.owner->name) : ""));
      if (extended_) {
        row.emplace_back(cell(e.owner ? escapedName(e.owner->user) : ""));
        row.emplace_back(cell(e.owner ? escapedName(e.owner->path) : ""));
      }
    };
    return table.write(endpoints.size(), rowAt, sink);
  }

  bool summary(const Summary& summary, const BlockSink& sink) override {
    std::vector<std::string_view> names = {"Proto", "State", "IPv4", "IPv6", "Total"};
    std::vector<bool> right = {false, false, true, true, true};
    if (summary.byProcess) {
      names.insert(names.begin(), {"PID", "Process"});
      right.insert(right.begin(), {true, false});
    }
    const Columns table(names, right, header_);
    // Added up before the table is written, as rowAt is called twice for each row and would count
    // them double.
    std::size_t ipv4 = 0, ipv6 = 0;
    for (const auto& r : summary.rows) ipv4 += r.ipv4, ipv6 += r.ipv6;
    // The rows, then one of the totals.
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      row.clear();
      // The index one past the last row stands for the totals, which is why write is given size()
      // + 1 rows.
      if (i == summary.rows.size()) {
        // Fills the PID and Process columns, so that the totals stand under their own headings.
        if (summary.byProcess) row = {std::string(none), std::string(none)};
        row.insert(row.end(),
                   {"all", std::string(none), decimal(ipv4), decimal(ipv6), decimal(ipv4 + ipv6)});
        return;
      }
      const SummaryRow& r = summary.rows[i];
      if (summary.byProcess) {
        row.push_back(std::to_string(r.pid));
        row.emplace_back(cell(r.owner ? escapedName(r.owner->name) : ""));
      }
      row.emplace_back(r.protocol == TCP ? "tcp" : "udp");
      row.emplace_back(cell(summaryState(r)));
      row.push_back(decimal(r.ipv4));
      row.push_back(decimal(r.ipv6));
      row.push_back(decimal(r.ipv4 + r.ipv6));
    };
    return table.write(summary.rows.size() + 1, rowAt, sink);
  }

 private:
  bool header_, extended_;
  Interfaces interfaces_;
};

class JsonPrinter final : public Printer {
 public:
  explicit JsonPrinter(std::function<std::string(std::uint32_t)> interfaceName)
      : interfaces_(std::move(interfaceName)) {}

  bool endpoints(std::span<const Endpoint> endpoints, const BlockSink& sink) override {
    // The pieces used below would leave a blank line between the brackets of an empty list.
    if (endpoints.empty()) return sink("[]\n");
    std::string out = "[\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const Endpoint& e = endpoints[i];
      const connectionEntry& entry = *e.entry;
      const bool peer = e.hasPeer(), six = e.ipVersion() == IPv6;
      const std::string_view state = StateName(entry.State());
      // An ordered_json keeps its members in the order they are set, so the order of these lines
      // is the order in the output.
      Json object;
      object["protocol"] = entry.Protocol() == TCP ? "tcp" : "udp";
      object["family"] = six ? 6 : 4;
      object["local_address"] = addressText(entry.LocalIP());
      object["local_port"] = entry.LocalPort();
      // Wrapping the value in Json gives both branches one type, and nullptr becomes a JSON null.
      object["remote_address"] = peer ? Json(addressText(entry.RemoteIP())) : nullptr;
      object["remote_port"] = peer ? Json(entry.RemotePort()) : nullptr;
      object["state"] = entry.Protocol() == TCP && !state.empty() ? Json(state) : nullptr;
      object["pid"] = entry.Pid();
      object["process"] = e.owner ? Json(e.owner->name) : nullptr;
      object["user"] = e.owner && !e.owner->user.empty() ? Json(e.owner->user) : nullptr;
      object["path"] = e.owner && !e.owner->path.empty() ? Json(e.owner->path) : nullptr;
      scope(object, "local", six, entry.LocalScopeId());
      scope(object, "remote", six && peer, entry.RemoteScopeId());
      // The comma goes in front of each object but the first, so none is left over before the
      // closing bracket.
      if (i != 0) out += ",\n";
      out += dumped(object);
      // A block can end in the middle of the array; only all the blocks together are valid JSON.
      if (out.size() >= blockSize) {
        if (!sink(out)) return false;
        out.clear();
      }
    }
    // jsonObject in events.cpp cuts off exactly this ending and the "[\n" at the start, so the
    // three must change together.
    out += "\n]\n";
    return sink(out);
  }

  bool summary(const Summary& summary, const BlockSink& sink) override {
    std::size_t ipv4 = 0, ipv6 = 0;
    for (const auto& r : summary.rows) ipv4 += r.ipv4, ipv6 += r.ipv6;
    // The outer object is put together by hand so that each row gets a line of its own; only
    // numbers go in here, which need no escaping.
    std::string out = R"({"total":)" + decimal(ipv4 + ipv6) + R"(,"ipv4":)" + decimal(ipv4) +
                      R"(,"ipv6":)" + decimal(ipv6) + R"(,"rows":[)";
    for (std::size_t i = 0; i < summary.rows.size(); ++i) {
      const SummaryRow& r = summary.rows[i];
      Json object;
      if (summary.byProcess) {
        object["pid"] = r.pid;
        object["process"] = r.owner ? Json(r.owner->name) : nullptr;
      }
      const std::string_view state = summaryState(r);
      object["protocol"] = r.protocol == TCP ? "tcp" : "udp";
      object["state"] = state.empty() ? nullptr : Json(state);
      object["ipv4"] = r.ipv4;
      object["ipv6"] = r.ipv6;
      object["total"] = r.ipv4 + r.ipv6;
      // The line break belongs to the rows: without any, the text ends in "rows":[]} on one line.
      out += i == 0 ? "\n" : ",\n";
      out += dumped(object);
    }
    out += summary.rows.empty() ? "]}\n" : "\n]}\n";
    return sink(out);
  }

 private:
  // Bytes that are not UTF-8 become U+FFFD; control characters are escaped.
  static std::string dumped(const Json& object) {
    // An indent of -1 keeps the object on one line, which jsonLines relies on. Without the replace
    // handler, dump would throw on a name that is not UTF-8.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // The scope id and interface name of an IPv6 side; null for IPv4 and
  // where there is no such side.
  void scope(Json& object, const std::string& side, bool present, std::uint32_t id) {
    // Both members are set in either case, so each endpoint has the same fields. A side that is
    // present with id 0 gets the number 0 and a null interface.
    object[side + "_scope_id"] = present ? Json(id) : nullptr;
    // The two branches differ in kind, so the result is a copy, and the reference keeps it alive
    // to the end of the function.
    const std::string& name = present ? interfaces_.nameOf(id) : std::string();
    object[side + "_interface"] = name.empty() ? nullptr : Json(name);
  }

  Interfaces interfaces_;
};

// Runs one printer from start to end and returns all its text. The sink accepts each block, so the
// printer is never stopped early and its result can be dropped.
std::string whole(const Options& options, std::function<std::string(std::uint32_t)> interfaceName,
                  const std::function<bool(Printer&, const BlockSink&)>& print) {
  std::string text;
  const auto printer = makePrinter(options, std::move(interfaceName));
  (void)print(*printer, [&text](std::string_view block) {
    text += block;
    return true;
  });
  return text;
}

}  // namespace

// Puts the mapped prefix in front of the address's own text, which tells an IPv4-mapped address
// from a plain IPv4 one.
std::string addressText(const ipAddress& ip) {
  return ip.IsIPv4Mapped() ? "::ffff:" + ip.String() : ip.String();
}

// The brackets set the port's colon apart from those of the address, as in [fe80::1%eth0]:443. An
// IPv4 address is written without brackets, and its scope is ignored.
std::string endpointText(const ipAddress& ip, std::string_view scope, std::uint16_t port) {
  std::string text;
  if (ip.size() == 16) {
    text += '[';
    text += addressText(ip);
    if (!scope.empty()) {
      text += '%';
      // The scope can be an interface's name, so it is escaped like the name of a process.
      appendName(text, scope);
    }
    text += ']';
  } else {
    text += ip.String();
  }
  text += ':';
  appendDecimal(text, std::uint64_t{port});
  return text;
}

// Each format but json gives the table. The JSON printer is not passed the options, so header and
// extended make no difference to it.
std::unique_ptr<Printer> makePrinter(const Options& options,
                                     std::function<std::string(std::uint32_t)> interfaceName) {
  if (options.format == Format::json)
    return std::make_unique<JsonPrinter>(std::move(interfaceName));
  return std::make_unique<TablePrinter>(options, std::move(interfaceName));
}

std::string textOf(const Options& options, std::span<const Endpoint> endpoints,
                   std::function<std::string(std::uint32_t)> interfaceName) {
  return whole(options, std::move(interfaceName), [endpoints](Printer& p, const BlockSink& sink) {
    return p.endpoints(endpoints, sink);
  });
}

std::string textOf(const Options& options, const Summary& summary) {
  // No look-up for interface names is needed, as a summary shows no addresses; Interfaces tests
  // for an empty function before calling it.
  return whole(options, {},
               [&summary](Printer& p, const BlockSink& sink) { return p.summary(summary, sink); });
}

}  // namespace iphelper::stat
