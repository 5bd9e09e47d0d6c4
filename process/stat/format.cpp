#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/stat/endpoint_text.h"
#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view gap = "  ";

// Rows of cells in aligned columns: left-aligned but for the columns marked
// right; no trailing blanks. The widths, in terminal columns, come from all
// the rows: each row is made once for them and again to be written, so that
// no row is kept.
class Columns {
 public:
  using Row = std::vector<std::string>;
  using RowAt = std::function<void(std::size_t i, Row& cells)>;

  Columns(std::vector<std::string_view> header, std::vector<bool> right, bool withHeader)
      : header_(header.begin(), header.end()), right_(std::move(right)), withHeader_(withHeader) {}

  bool write(std::size_t rows, const RowAt& rowAt, BlockWriter& out) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    Row cells;
    const auto measure = [&widths](const Row& row) {
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], displayWidth(row[i]));
    };
    if (withHeader_) measure(header_);
    for (std::size_t i = 0; i < rows; ++i) {
      rowAt(i, cells);
      measure(cells);
    }
    const auto line = [&](const Row& row) {
      std::string& text = out.text();
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i != 0) text += gap;
        const std::size_t fill = widths[i] - displayWidth(row[i]);
        if (right_[i]) text.append(fill, ' ');
        text += row[i];
        if (!right_[i] && i + 1 != row.size()) text.append(fill, ' ');
      }
      text += '\n';
      return out.lineEnd();
    };
    if (withHeader_ && !line(header_)) return false;
    for (std::size_t i = 0; i < rows; ++i) {
      rowAt(i, cells);
      if (!line(cells)) return false;
    }
    return !out.failed();
  }

 private:
  Row header_;
  std::vector<bool> right_;
  bool withHeader_;
};

std::string_view summaryState(const SummaryRow& row) { return stateText(row.protocol, row.state); }

class TablePrinter final : public Printer {
 public:
  TablePrinter(const Options& options, std::function<std::string(std::uint32_t)> interfaceName)
      : header_(options.header),
        extended_(options.extended),
        commandLine_(options.extended || options.commandLine),
        texts_(std::move(interfaceName)) {}

  bool endpoints(std::span<const Endpoint> endpoints, BlockWriter& out) override {
    std::vector<std::string_view> names = {"Proto", "Local Address", "Peer Address",
                                           "State", "PID",           "Process"};
    std::vector<bool> right = {false, false, false, false, true, false};
    if (extended_) {
      names.insert(names.end(), {"User", "Path"});
      right.insert(right.end(), {false, false});
    }
    // Last, since a command line has blanks.
    if (commandLine_) {
      names.emplace_back("Command");
      right.push_back(false);
    }
    const Columns table(names, right, header_);
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      const EndpointText e = texts_.of(endpoints[i]);
      row.clear();
      row.emplace_back(e.proto);
      row.push_back(e.local.endpoint());
      row.push_back(e.remote.endpoint());
      row.emplace_back(orDash(e.state));
      row.push_back(numberText(e.pid));
      row.push_back(fieldName(e.owner ? e.owner->name : ""));
      if (extended_) {
        row.push_back(fieldName(e.owner ? e.owner->user : ""));
        row.push_back(fieldName(e.owner ? e.owner->path : ""));
      }
      if (commandLine_) row.emplace_back(orDash(e.owner ? escapedName(e.owner->commandLine) : ""));
    };
    return table.write(endpoints.size(), rowAt, out);
  }

  bool summary(const Summary& summary, BlockWriter& out) override {
    std::vector<std::string_view> names = {"Proto", "State", "IPv4", "IPv6", "Total"};
    std::vector<bool> right = {false, false, true, true, true};
    if (summary.byProcess) {
      names.insert(names.begin(), {"PID", "Process"});
      right.insert(right.begin(), {true, false});
    }
    const Columns table(names, right, header_);
    std::size_t ipv4 = 0, ipv6 = 0;
    for (const auto& r : summary.rows) ipv4 += r.ipv4, ipv6 += r.ipv6;
    // The rows, then one of the totals.
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      row.clear();
      if (i == summary.rows.size()) {
        if (summary.byProcess) row = {std::string(noText), std::string(noText)};
        row.insert(row.end(), {"all", std::string(noText), numberText(ipv4), numberText(ipv6),
                               numberText(ipv4 + ipv6)});
        return;
      }
      const SummaryRow& r = summary.rows[i];
      if (summary.byProcess) {
        row.push_back(numberText(r.pid));
        row.push_back(fieldName(r.owner ? r.owner->name : ""));
      }
      row.emplace_back(protocolText(r.protocol));
      row.emplace_back(orDash(summaryState(r)));
      row.push_back(numberText(r.ipv4));
      row.push_back(numberText(r.ipv6));
      row.push_back(numberText(r.ipv4 + r.ipv6));
    };
    return table.write(summary.rows.size() + 1, rowAt, out);
  }

 private:
  bool header_, extended_, commandLine_;
  EndpointTexts texts_;
};

// Bytes that are not UTF-8 become U+FFFD; control characters are escaped,
// DEL and the C1 controls (U+0080 to U+009F) too, which JSON allows raw but a
// terminal that shows the output would obey.
void appendDumped(std::string& out, const Json& object) {
  const std::string dumped = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(dumped[i]);
    // Valid UTF-8 after the dump: 0xc2 always starts U+0080 to U+00BF.
    const bool c1 =
        byte == 0xc2 && i + 1 < dumped.size() && static_cast<unsigned char>(dumped[i + 1]) < 0xa0;
    if (byte != 0x7f && !c1) {
      out += dumped[i];
      continue;
    }
    const unsigned code = c1 ? static_cast<unsigned char>(dumped[++i]) & 0xffu : 0x7fu;
    out += "\\u00";
    out += hex[code >> 4];
    out += hex[code & 0xf];
  }
}

class JsonPrinter final : public Printer {
 public:
  explicit JsonPrinter(std::function<std::string(std::uint32_t)> interfaceName)
      : texts_(std::move(interfaceName)) {}

  bool endpoints(std::span<const Endpoint> endpoints, BlockWriter& out) override {
    if (endpoints.empty()) return out.write("[]\n");
    out.text() += "[\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      appendJson(out.text(), texts_.of(endpoints[i]));
      out.text() += i + 1 == endpoints.size() ? "\n]\n" : ",\n";
      if (!out.lineEnd()) return false;
    }
    return !out.failed();
  }

  bool summary(const Summary& summary, BlockWriter& out) override {
    std::size_t ipv4 = 0, ipv6 = 0;
    for (const auto& r : summary.rows) ipv4 += r.ipv4, ipv6 += r.ipv6;
    std::string& text = out.text();
    text += R"({"total":)";
    appendNumber(text, ipv4 + ipv6);
    text += R"(,"ipv4":)";
    appendNumber(text, ipv4);
    text += R"(,"ipv6":)";
    appendNumber(text, ipv6);
    text += R"(,"rows":[)";
    for (std::size_t i = 0; i < summary.rows.size(); ++i) {
      const SummaryRow& r = summary.rows[i];
      Json object;
      if (summary.byProcess) {
        object["pid"] = r.pid;
        object["process"] = r.owner ? Json(r.owner->name) : nullptr;
      }
      const std::string_view state = summaryState(r);
      object["protocol"] = protocolText(r.protocol);
      object["state"] = state.empty() ? nullptr : Json(state);
      object["ipv4"] = r.ipv4;
      object["ipv6"] = r.ipv6;
      object["total"] = r.ipv4 + r.ipv6;
      out.text() += i == 0 ? "\n" : ",\n";
      appendDumped(out.text(), object);
    }
    out.text() += summary.rows.empty() ? "]}\n" : "\n]}\n";
    return out.lineEnd();
  }

 private:
  EndpointTexts texts_;
};

std::string whole(const Options& options, std::function<std::string(std::uint32_t)> interfaceName,
                  const std::function<bool(Printer&, BlockWriter&)>& print) {
  const auto printer = makePrinter(options, std::move(interfaceName));
  return wholeText([&](BlockWriter& out) { (void)print(*printer, out); });
}

}  // namespace

void appendJson(std::string& out, const EndpointText& e) {
  Json object;
  object["protocol"] = e.protocol;
  object["family"] = e.family;
  const auto address = [&object](const std::string& side, const SideText& text) {
    object[side + "_address"] = text.present ? Json(text.address) : nullptr;
    object[side + "_port"] = text.present ? Json(text.port) : nullptr;
  };
  address("local", e.local);
  address("remote", e.remote);
  object["state"] = e.state.empty() ? nullptr : Json(e.state);
  object["pid"] = e.pid;
  object["process"] = e.owner ? Json(e.owner->name) : nullptr;
  object["user"] = e.owner && !e.owner->user.empty() ? Json(e.owner->user) : nullptr;
  object["path"] = e.owner && !e.owner->path.empty() ? Json(e.owner->path) : nullptr;
  object["cmdline"] =
      e.owner && !e.owner->commandLine.empty() ? Json(e.owner->commandLine) : nullptr;
  // The scope id and interface name of an IPv6 side; null for IPv4 and
  // where there is no such side.
  const auto scope = [&object](const std::string& side, const SideText& text) {
    const bool scoped = text.present && text.scoped;
    object[side + "_scope_id"] = scoped ? Json(text.scopeId) : nullptr;
    object[side + "_interface"] =
        scoped && !text.interfaceName.empty() ? Json(text.interfaceName) : nullptr;
  };
  scope("local", e.local);
  scope("remote", e.remote);
  appendDumped(out, object);
}

void appendJsonString(std::string& out, std::optional<std::string_view> text) {
  appendDumped(out, text ? Json(std::string(*text)) : Json(nullptr));
}

std::unique_ptr<Printer> makePrinter(const Options& options,
                                     std::function<std::string(std::uint32_t)> interfaceName) {
  if (options.format == Format::json)
    return std::make_unique<JsonPrinter>(std::move(interfaceName));
  return std::make_unique<TablePrinter>(options, std::move(interfaceName));
}

std::string textOf(const Options& options, std::span<const Endpoint> endpoints,
                   std::function<std::string(std::uint32_t)> interfaceName) {
  return whole(options, std::move(interfaceName),
               [endpoints](Printer& p, BlockWriter& out) { return p.endpoints(endpoints, out); });
}

std::string textOf(const Options& options, const Summary& summary) {
  return whole(options, {},
               [&summary](Printer& p, BlockWriter& out) { return p.summary(summary, out); });
}

}  // namespace iphelper::stat
