/*
 * Prints endpoints and summaries as an aligned table or as JSON, through one Printer interface
 * whose implementation makePrinter picks. Endpoints are first turned into text by EndpointTexts,
 * then become table cells or a JSON object. Output gathers in the BlockWriter's text, and
 * lineEnd() tells whether to go on, so a failed write ends the printing early. The table makes its
 * rows twice, so making a row must have no side effects. The textOf functions run the same
 * printers into memory.
 */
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

  // The header is copied into strings of its own. The vector right needs an entry for each header
  // column, since write() indexes it by column.
  Columns(std::vector<std::string_view> header, std::vector<bool> right, bool withHeader)
      : header_(header.begin(), header.end()), right_(std::move(right)), withHeader_(withHeader) {}

  // One pass measures and one writes, so rowAt must give the same cells for the same i both times,
  // and no more cells than the header has. False means that the output failed.
  bool write(std::size_t rows, const RowAt& rowAt, BlockWriter& out) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    // The same row serves all calls, so rowAt has to clear it before adding cells.
    Row cells;
    const auto measure = [&widths](const Row& row) {
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], displayWidth(row[i]));
    };
    // A hidden header does not widen the columns.
    if (withHeader_) measure(header_);
    for (std::size_t i = 0; i < rows; ++i) {
      rowAt(i, cells);
      measure(cells);
    }
    const auto line = [&](const Row& row) {
      std::string& text = out.text();
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i != 0) text += gap;
        // No cell is wider than its column was measured, or this unsigned difference would wrap to
        // a huge fill. If PID's longest value is 12345, the width is 5 and "22" gets 3 blanks,
        // placed before it as the column is right-aligned.
        const std::size_t fill = widths[i] - displayWidth(row[i]);
        if (right_[i]) text.append(fill, ' ');
        text += row[i];
        // A left-aligned last cell gets no fill, which would only trail at the end of the line.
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

// The text may be empty; the table then shows a dash and JSON a null.
std::string_view summaryState(const SummaryRow& row) { return stateText(row.protocol, row.state); }

// The bytes of every row of a summary together; none where no row gave any.
struct SummaryBytes {
  std::optional<std::uint64_t> sent, received;
};
SummaryBytes summaryBytes(const Summary& summary) {
  SummaryBytes all;
  for (const auto& r : summary.rows) {
    // value_or(0) starts the sum at the first row that has a count: 100, none and 50 give 150,
    // while rows without counts leave it unset and not 0.
    if (r.bytesSent) all.sent = all.sent.value_or(0) + *r.bytesSent;
    if (r.bytesReceived) all.received = all.received.value_or(0) + *r.bytesReceived;
  }
  return all;
}

class TablePrinter final : public Printer {
 public:
  // The extended table includes the command line even if that was not asked for separately.
  TablePrinter(const Options& options, std::function<std::string(std::uint32_t)> interfaceName)
      : header_(options.header),
        extended_(options.extended),
        commandLine_(options.extended || options.commandLine),
        info_(options.info),
        namespaces_(options.allNamespaces),
        texts_(std::move(interfaceName), options.info) {}

  // Each optional column is decided three times, in its name, its alignment and its cell in rowAt.
  // The three must use the same condition and the same order, or cells land under the wrong
  // header.
  bool endpoints(std::span<const Endpoint> endpoints, BlockWriter& out) override {
    std::vector<std::string_view> names = {"Proto", "Local Address", "Peer Address",
                                           "State", "PID",           "Process"};
    std::vector<bool> right = {false, false, false, false, true, false};
    if (namespaces_) {
      names.insert(names.begin(), "Netns");
      right.insert(right.begin(), false);
      names.emplace_back("Unit");
      right.push_back(false);
    }
    if (extended_) {
      names.insert(names.end(), {"User", "Path"});
      right.insert(right.end(), {false, false});
    }
    // After the columns that scripts already count, so that theirs stay.
    if (info_) {
      names.insert(names.end(), {"Recv-Q", "Send-Q"});
      names.insert(names.end(), infoHeaders.begin(), infoHeaders.end());
      // Only the entries that resize() adds become true, so Recv-Q, Send-Q and the info columns
      // are right-aligned, however many there are, and the earlier ones keep their setting.
      right.resize(names.size(), true);
    }
    // Last, since a command line has blanks.
    if (commandLine_) {
      names.emplace_back("Command");
      right.push_back(false);
    }
    const Columns table(names, right, header_);
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      // Made anew in both passes, so that no text is held for all endpoints at once.
      const EndpointText e = texts_.of(endpoints[i]);
      row.clear();
      if (namespaces_) row.push_back(fieldName(e.netnsText));
      row.emplace_back(e.proto);
      row.push_back(e.local.endpoint());
      row.push_back(e.remote.endpoint());
      row.emplace_back(orDash(e.state));
      row.push_back(numberText(e.pid));
      // Without a known owner the cell is still added, from an empty name, to keep the later
      // columns in place.
      row.push_back(fieldName(e.owner ? e.owner->name : ""));
      if (namespaces_) row.push_back(fieldName(e.unit));
      if (extended_) {
        row.push_back(fieldName(e.owner ? e.owner->user : ""));
        row.push_back(fieldName(e.owner ? e.owner->path : ""));
      }
      if (info_) {
        row.push_back(receiveQueueText(e.statistics));
        row.push_back(sendQueueText(e.statistics));
        // Has to add one cell for each of infoHeaders.
        appendInfoCells(row, e.statistics);
      }
      // The escaped text is a temporary that lives until the end of this statement, by which time
      // emplace_back has made the cell.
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
    // Inserted after the process columns, and so ahead of them: with both groupings the order is
    // Netns, PID, Process, Proto.
    if (summary.byNamespace) {
      names.insert(names.begin(), "Netns");
      right.insert(right.begin(), false);
    }
    if (summary.bytes) {
      names.insert(names.end(), {"bytes_acked", "bytes_received"});
      right.insert(right.end(), {true, true});
    }
    const Columns table(names, right, header_);
    std::size_t ipv4 = 0, ipv6 = 0;
    const SummaryBytes all = summaryBytes(summary);
    // Summed here and not in rowAt, which runs twice for each row and would double the totals.
    for (const auto& r : summary.rows) ipv4 += r.ipv4, ipv6 += r.ipv6;
    // Adds both cells or neither, to match the header. A missing count is shown as noText, so that
    // it differs from a real 0.
    const auto bytes = [&summary](Columns::Row& row, std::optional<std::uint64_t> sent,
                                  std::optional<std::uint64_t> received) {
      if (!summary.bytes) return;
      for (const auto n : {sent, received}) row.push_back(n ? numberText(*n) : std::string(noText));
    };
    // The rows, then one of the totals.
    const auto rowAt = [&](std::size_t i, Columns::Row& row) {
      row.clear();
      // The index one past the last row stands for the totals, which is why write() is asked for
      // one row more. An empty summary therefore still prints a line of zeros.
      if (i == summary.rows.size()) {
        if (summary.byNamespace) row.emplace_back(noText);
        // Two placeholders, one each for PID and Process.
        if (summary.byProcess) row.insert(row.end(), {std::string(noText), std::string(noText)});
        row.insert(row.end(), {"all", std::string(noText), numberText(ipv4), numberText(ipv6),
                               numberText(ipv4 + ipv6)});
        bytes(row, all.sent, all.received);
        return;
      }
      const SummaryRow& r = summary.rows[i];
      if (summary.byNamespace) row.push_back(fieldName(r.netns ? namespaceText(*r.netns) : ""));
      if (summary.byProcess) {
        row.push_back(numberText(r.pid));
        row.push_back(fieldName(r.owner ? r.owner->name : ""));
      }
      row.emplace_back(protocolText(r.protocol));
      row.emplace_back(orDash(summaryState(r)));
      row.push_back(numberText(r.ipv4));
      row.push_back(numberText(r.ipv6));
      row.push_back(numberText(r.ipv4 + r.ipv6));
      bytes(row, r.bytesSent, r.bytesReceived);
    };
    return table.write(summary.rows.size() + 1, rowAt, out);
  }

 private:
  // Copied from the options, so the printer does not need them to outlive its constructor.
  bool header_, extended_, commandLine_, info_, namespaces_;
  EndpointTexts texts_;
};

// Bytes that are not UTF-8 become U+FFFD; control characters are escaped,
// DEL and the C1 controls (U+0080 to U+009F) too, which JSON allows raw but a
// terminal that shows the output would obey.
void appendDumped(std::string& out, const Json& object) {
  // An indent of -1 gives compact output on one line, and false leaves non-ASCII text unescaped.
  // Without the replace handler the library throws on a string that is not valid UTF-8.
  const std::string dumped = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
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
  JsonPrinter(std::function<std::string(std::uint32_t)> interfaceName, bool numbers)
      : texts_(std::move(interfaceName), numbers) {}

  // Gives one array with an object on each line, so the output can be read line by line as well as
  // parsed whole.
  bool endpoints(std::span<const Endpoint> endpoints, BlockWriter& out) override {
    if (endpoints.empty()) return out.write("[]\n");
    out.text() += "[\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      appendJson(out.text(), texts_.of(endpoints[i]));
      // The separator follows the object: a comma after each but the last, whose line is followed
      // by the closing bracket.
      out.text() += i + 1 == endpoints.size() ? "\n]\n" : ",\n";
      if (!out.lineEnd()) return false;
    }
    return !out.failed();
  }

  // The outer object is written by hand, the totals first and then the rows, one to a line.
  // lineEnd() is called once at the end, so the whole summary gathers in the writer's text until
  // then.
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
    const auto bytes = [&summary](Json& object, std::optional<std::uint64_t> sent,
                                  std::optional<std::uint64_t> received) {
      // Without byte counts the keys are left out altogether; with them, a missing count is null.
      if (!summary.bytes) return;
      object["bytes_acked"] = sent ? Json(*sent) : nullptr;
      object["bytes_received"] = received ? Json(*received) : nullptr;
    };
    if (summary.bytes) {
      const SummaryBytes all = summaryBytes(summary);
      Json totals;
      bytes(totals, all.sent, all.received);
      std::string dumped;
      appendDumped(dumped, totals);
      text += ',';
      // Copies what is between the braces, so that the totals join the object already open:
      // {"bytes_acked":5,"bytes_received":null} loses its first and last byte. Both keys are set
      // whenever this runs, so there is always something after the comma.
      text.append(dumped, 1, dumped.size() - 2);
    }
    text += R"(,"rows":[)";
    for (std::size_t i = 0; i < summary.rows.size(); ++i) {
      const SummaryRow& r = summary.rows[i];
      Json object;
      if (summary.byNamespace) {
        // An inode of 0 counts as unknown and is written as null, as in appendJson().
        object["netns"] = r.netns && r.netns->inode != 0 ? Json(r.netns->inode) : nullptr;
        object["netns_name"] = r.netns && !r.netns->name.empty() ? Json(r.netns->name) : nullptr;
      }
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
      bytes(object, r.bytesSent, r.bytesReceived);
      out.text() += i == 0 ? "\n" : ",\n";
      appendDumped(out.text(), object);
    }
    // With no rows the array closes on the same line, as "rows":[]}.
    out.text() += summary.rows.empty() ? "]}\n" : "\n]}\n";
    return out.lineEnd();
  }

 private:
  EndpointTexts texts_;
};

std::string whole(const Options& options, std::function<std::string(std::uint32_t)> interfaceName,
                  const std::function<bool(Printer&, BlockWriter&)>& print) {
  // The printer lives until this function returns, so the lambda below can refer to it.
  const auto printer = makePrinter(options, std::move(interfaceName));
  // Into memory: no write fails (an allocation that cannot be had throws).
  return wholeText([&](BlockWriter& out) { (void)print(*printer, out); });
}

}  // namespace

// Appends one object without a line end; separators are the caller's. Json keeps its keys in the
// order of insertion, so moving an assignment here moves the key in the output.
void appendJson(std::string& out, const EndpointText& e) {
  Json object;
  object["protocol"] = e.protocol;
  object["family"] = e.family;
  const auto address = [&object](const std::string& side, const SideText& text) {
    // A side that is absent gives null for both address and port, so the keys are the same for
    // each endpoint.
    object[side + "_address"] = text.present ? Json(text.address) : nullptr;
    object[side + "_port"] = text.present ? Json(text.port) : nullptr;
  };
  address("local", e.local);
  address("remote", e.remote);
  object["state"] = e.state.empty() ? nullptr : Json(e.state);
  object["pid"] = e.pid;
  // A known owner's name is written even if empty, whereas an empty user, path or command line
  // becomes null.
  object["process"] = e.owner ? Json(e.owner->name) : nullptr;
  object["user"] = e.owner && !e.owner->user.empty() ? Json(e.owner->user) : nullptr;
  object["path"] = e.owner && !e.owner->path.empty() ? Json(e.owner->path) : nullptr;
  object["cmdline"] =
      e.owner && !e.owner->commandLine.empty() ? Json(e.owner->commandLine) : nullptr;
  // The scope id and interface name of an IPv6 side; null for IPv4 and
  // where there is no such side.
  const auto scope = [&object](const std::string& side, const SideText& text) {
    // The scope id follows from the side alone, so it is written even where no interface name was
    // found for it.
    const bool scoped = text.present && text.scoped;
    object[side + "_scope_id"] = scoped ? Json(text.scopeId) : nullptr;
    object[side + "_interface"] =
        scoped && !text.interfaceName.empty() ? Json(text.interfaceName) : nullptr;
  };
  scope("local", e.local);
  scope("remote", e.remote);
  // Decides whether these keys exist at all. An endpoint without statistics takes an empty record,
  // so that the keys are still written.
  if (e.numbers) {
    const ConnectionStatistics s = e.statistics != nullptr ? *e.statistics : ConnectionStatistics{};
    const auto number = [&object](const char* key, std::optional<std::uint64_t> n) {
      object[key] = n ? Json(*n) : nullptr;
    };
    number("receive_queue", s.receiveQueue);
    number("send_queue", s.sendQueue);
    number("unsent_bytes", s.unsentBytes);
    number("accept_queue", s.acceptQueue);
    number("accept_queue_limit", s.acceptQueueLimit);
    // The key bytes_acked is filled from bytesSent, here as in the summary.
    number("bytes_acked", s.bytesSent);
    number("bytes_received", s.bytesReceived);
    number("segments_sent", s.segmentsSent);
    number("segments_received", s.segmentsReceived);
    number("retransmitted_segments", s.retransmittedSegments);
    number("rtt_us", s.smoothedRtt);
    number("rtt_variance_us", s.rttVariance);
    number("min_rtt_us", s.minimumRtt);
    number("cwnd_bytes", s.congestionWindow);
    number("mss", s.maxSegmentSize);
    number("snd_wnd", s.peerReceiveWindow);
    // Eight times the stored rate, so 1000 is written as 8000. An absent rate has to stay absent,
    // and cannot be multiplied.
    number("delivery_rate_bps",
           s.deliveryRate ? std::optional<std::uint64_t>(*s.deliveryRate * 8) : std::nullopt);
    number("busy_us", s.busyTime);
    number("rwnd_limited_us", s.receiveWindowLimitedTime);
    number("sndbuf_limited_us", s.sendBufferLimitedTime);
  }
  // Without a namespace the keys are left out, not set to null.
  if (e.netns != nullptr) {
    const auto text = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
    object["netns"] = e.netns->inode != 0 ? Json(e.netns->inode) : nullptr;
    object["netns_name"] = text(e.netns->name);
    // A named object, since the reference below may bind to it and is used until the end of the
    // block.
    const Service none;
    const Service& service = e.service != nullptr ? *e.service : none;
    // The user's unit is preferred; the other is written only where that one is empty.
    object["unit"] = text(!service.userUnit.empty() ? service.userUnit : service.unit);
    object["container_id"] = text(service.containerId);
    object["pod_uid"] = text(service.podUid);
  }
  appendDumped(out, object);
}

// No text gives null and an empty text gives "", so the two stay distinct. Strings go through
// appendDumped() to get the same escaping as whole objects.
void appendJsonString(std::string& out, std::optional<std::string_view> text) {
  appendDumped(out, text ? Json(std::string(*text)) : Json(nullptr));
}

std::unique_ptr<Printer> makePrinter(const Options& options,
                                     std::function<std::string(std::uint32_t)> interfaceName) {
  // Of the options only info reaches the JSON printer; header, extended and commandLine shape the
  // table alone.
  if (options.format == Format::json)
    return std::make_unique<JsonPrinter>(std::move(interfaceName), options.info);
  return std::make_unique<TablePrinter>(options, std::move(interfaceName));
}

std::string textOf(const Options& options, std::span<const Endpoint> endpoints,
                   std::function<std::string(std::uint32_t)> interfaceName) {
  // The span is captured by value but still views the caller's endpoints, which is enough because
  // the printing is done before this returns.
  return whole(options, std::move(interfaceName),
               [endpoints](Printer& p, BlockWriter& out) { return p.endpoints(endpoints, out); });
}

std::string textOf(const Options& options, const Summary& summary) {
  // Neither printer's summary uses texts_, so an empty function serves as the interface lookup.
  return whole(options, {},
               [&summary](Printer& p, BlockWriter& out) { return p.summary(summary, out); });
}

}  // namespace iphelper::stat
