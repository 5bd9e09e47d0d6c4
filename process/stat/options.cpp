#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "process/stat/option_table.h"
#include "process/stat/stat.h"
#include "process/stat/watch_options.h"

namespace iphelper::stat {
namespace {

constexpr std::string_view program = "iphelper-stat";

// One line whatever the problem's text holds: an argument may hold line breaks.
std::string usageLine(std::string_view problem) {
  std::string line = std::string(program) + ": ";
  for (const char c : problem) line += c == '\n' || c == '\r' ? ' ' : c;
  return line + "; see '" + std::string(program) + " --help'\n";
}

// The index in optionTable of the option named `name`; no index, and so no
// program, for a name that the table lacks.
consteval std::size_t optionAt(std::string_view name) {
  for (std::size_t i = 0; i < optionTable.size(); ++i)
    if (optionTable[i].name == name) return i;
  throw std::invalid_argument("no such option");
}

struct Expanded {
  std::vector<std::string> args;
  std::string problem;  // empty when expanded
};

// The command line in the form that CLI11 takes: each cluster of short flags
// split into one flag per letter (an unknown letter is named alone), and each
// shortened long name written out (a shortening of several is refused).
// Everything after "--" stays as it is.
Expanded expand(int argc, const char* const* argv) {
  Expanded out;
  bool options = true, value = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (value || !options || arg.size() < 2 || arg.front() != '-') {
      value = false;
      out.args.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      out.args.emplace_back(arg);
      continue;
    }
    if (arg[1] != '-') {
      for (const char letter : arg.substr(1)) {
        const auto* const known =
            std::find_if(optionTable.begin(), optionTable.end(),
                         [letter](const OptionSpec& o) { return o.letter == letter; });
        if (letter == 0 || known == optionTable.end()) {
          out.problem = "unknown option '-" + std::string(1, letter) + "'";
          return out;
        }
        out.args.push_back("-" + std::string(1, letter));
      }
      continue;
    }
    const std::string_view body = arg.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::vector<const OptionSpec*> candidates;
    for (const auto& o : optionTable)
      if (o.name == name) candidates.assign(1, &o);
    if (candidates.empty()) {
      for (const auto& o : optionTable)
        if (!o.name.empty() && !o.whole && o.name.starts_with(name)) candidates.push_back(&o);
    }
    if (candidates.size() > 1) {
      std::string list;
      for (const auto* c : candidates)
        list += (list.empty() ? "--" : ", --") + std::string(c->name);
      out.problem = "option '--" + std::string(name) + "' is ambiguous (" + list + ")";
      return out;
    }
    if (candidates.empty()) {
      out.args.emplace_back(arg);  // CLI11 names it
      continue;
    }
    // The value of an option that takes one may be the next argument, "-1" too.
    const Takes takes = candidates.front()->takes;
    value = (takes == Takes::each || takes == Takes::once) && equals == std::string_view::npos;
    out.args.push_back("--" + std::string(candidates.front()->name) +
                       (equals == std::string_view::npos ? "" : std::string(body.substr(equals))));
  }
  return out;
}

// A decimal number of at most `max`: digits only, no sign, no blanks.
template <class Number>
bool parseNumber(std::string_view text, Number max, Number& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  value = static_cast<Number>(parsed);
  return true;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
  return parseNumber<std::uint16_t>(text, std::numeric_limits<std::uint16_t>::max(), port);
}

// Dotted decimal, four parts of 0 to 255.
bool parseIPv4(std::string_view text, std::array<std::uint8_t, 4>& bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return false;
    const std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || !parseNumber<std::uint8_t>(part, 255, bytes[i])) return false;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

// IPv6 text: eight groups of hexadecimal, "::" once for a run of zeros, and
// dotted decimal in place of the last two groups.
bool parseIPv6(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0, gap = 8;  // gap: where "::" stands, 8 for none
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (count == 8) return false;
    const auto end = text.find(':');
    const std::string_view part = text.substr(0, end);
    if (part.find('.') != std::string_view::npos) {
      std::array<std::uint8_t, 4> v4{};
      if (end != std::string_view::npos || count > 6 || !parseIPv4(part, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      text = {};
      break;
    }
    if (part.empty() || part.size() > 4 ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return false;
    }
    std::uint16_t group = 0;
    std::from_chars(part.data(), part.data() + part.size(), group, 16);
    groups[count++] = group;
    if (end == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(end + 1);
    if (text.starts_with(":")) {
      if (gap != 8) return false;
      gap = count;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a trailing single colon
    }
  }
  if (gap == 8 ? count != 8 : count > 7) return false;
  std::array<std::uint16_t, 8> full{};
  std::copy(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(gap), full.begin());
  std::copy(groups.begin() + static_cast<std::ptrdiff_t>(std::min(gap, count)),
            groups.begin() + static_cast<std::ptrdiff_t>(count),
            full.end() - static_cast<std::ptrdiff_t>(count - std::min(gap, count)));
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i]);
  }
  return true;
}

// An address or a prefix ("10.0.0.0/8", "fe80::/10"); "*" or "" for any.
bool parseAddress(std::string_view text, AddressMatch& match) {
  if (text.empty() || text == "*") return true;
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  if (address.find(':') != std::string_view::npos) {
    if (!parseIPv6(address, bytes)) return false;
    size = 16;
  } else {
    std::array<std::uint8_t, 4> v4{};
    if (!parseIPv4(address, v4)) return false;
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = 4;
  }
  match.address = ipAddress(bytes.data(), size);
  match.prefixLength = static_cast<unsigned>(size * 8);
  if (slash != std::string_view::npos) {
    unsigned length = 0;
    if (!parseNumber<unsigned>(text.substr(slash + 1), match.prefixLength, length)) return false;
    match.prefixLength = length;
  }
  return true;
}

// ADDR[:PORT] as ss and netstat write it: "10.0.0.1:22", "[::1]:22",
// "fe80::/10", "::1" (an IPv6 address without brackets has no port), ":22"
// or "*:22" for a port alone.
bool parseSide(std::string_view text, AddressMatch& match) {
  std::string_view address = text, port;
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (address.empty()) return false;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return false;
  } else if (text.empty()) {
    return false;
  }
  if (!port.empty()) {
    std::uint16_t number = 0;
    if (port != "*") {
      if (!parsePort(port, number)) return false;
      match.port = number;
    }
  }
  return parseAddress(address, match);
}

constexpr TcpState firstState = TcpState::Closed, lastState = TcpState::DeleteTcb;

// Lower case without '_', '-' and blanks: "FIN_WAIT_1", "fin-wait-1" and
// "FinWait1" are all "finwait1".
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

StateSet setOf(std::initializer_list<TcpState> states) {
  StateSet set;
  for (const auto s : states) set.add(s);
  return set;
}

std::string stateNames() {
  std::string names;
  for (auto n = static_cast<std::uint32_t>(firstState); n <= static_cast<std::uint32_t>(lastState);
       ++n) {
    names += StateName(static_cast<TcpState>(n));
    names += ", ";
  }
  return names + "or a group: all, connected, synchronized, bucket, big";
}

// CLI11's texts of a value missing or given to a flag, as one line of ours.
std::string mismatchProblem(std::string_view what) {
  const auto colon = what.find(':');
  if (what.find("missing") != std::string_view::npos && colon != std::string_view::npos)
    return "option '" + std::string(what.substr(0, colon)) + "' needs a value";
  const auto given = what.find(" was given a disallowed flag override");
  if (given != std::string_view::npos) {
    std::string name(what.substr(0, given));
    return "option '" + std::string(name.size() == 1 ? "-" : "--") + name + "' takes no value";
  }
  return std::string(what);
}

}  // namespace

std::optional<StateSet> parseStates(std::string_view text) {
  using S = TcpState;
  const std::string name = folded(text);
  struct Spelling {
    std::string_view name;
    S state;
  };
  // The module's names folded, then ss's, Linux netstat's, Windows netstat's
  // and PowerShell's where they differ.
  constexpr Spelling spellings[] = {
      {"estab", S::Established}, {"synrecv", S::SynRcvd}, {"synreceived", S::SynRcvd},
      {"listening", S::Listen},  {"unconn", S::Closed},   {"close", S::Closed},
  };
  for (auto n = static_cast<std::uint32_t>(firstState); n <= static_cast<std::uint32_t>(lastState);
       ++n) {
    if (folded(StateName(static_cast<S>(n))) == name) return setOf({static_cast<S>(n)});
  }
  for (const auto& s : spellings)
    if (s.name == name) return setOf({s.state});
  // ss's groups, over the states that this system's tables hold.
  const auto allBut = [](std::initializer_list<TcpState> left) {
    StateSet set;
    for (auto n = static_cast<std::uint32_t>(firstState);
         n <= static_cast<std::uint32_t>(lastState); ++n) {
      const auto state = static_cast<S>(n);
      if (std::find(left.begin(), left.end(), state) == left.end()) set.add(state);
    }
    return set;
  };
  if (name == "all") return allBut({});
  if (name == "connected") return allBut({S::Listen, S::Closed});
  if (name == "synchronized") return allBut({S::Listen, S::Closed, S::SynSent});
  if (name == "bucket") return setOf({S::SynRcvd, S::TimeWait});
  if (name == "big") return allBut({S::SynRcvd, S::TimeWait});
  return std::nullopt;
}

// ADDR:PORT, [ADDR]:PORT for IPv6, :PORT or PORT alone for 127.0.0.1. The
// address's text is checked when the server binds it.
bool parseListen(std::string_view text, ListenAddress& listen) {
  const auto colon = text.rfind(':');
  std::string_view host, port = text;
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with('[')) {
      if (!host.ends_with(']') || host.size() < 3) return false;
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return false;  // an IPv6 address takes brackets
    }
  }
  if (!parseNumber<std::uint16_t>(port, std::numeric_limits<std::uint16_t>::max(), listen.port))
    return false;
  if (!host.empty()) listen.host = std::string(host);
  return true;
}

namespace {

// What the command line gave for one option of optionTable.
struct Given {
  bool flag = false;                // Takes::nothing
  std::vector<std::string> values;  // Takes::each
  std::string value;                // Takes::once and Takes::afterEquals
  CLI::Option* option = nullptr;
  [[nodiscard]] bool given() const { return option->count() != 0; }
};

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  const auto fail = [&parsed](std::string_view problem) {
    parsed.action = Action::usageError;
    parsed.error = usageLine(problem);
    return parsed;
  };
  const Expanded expanded = expand(argc, argv);
  if (!expanded.problem.empty()) return fail(expanded.problem);

  CLI::App app{"", std::string(program)};
  app.set_help_flag();
  app.allow_extras();
  // Each option of the table, as CLI11 takes it. The habits of ss, netstat
  // and lsof (-a, -n, -p, -o) are flags that nothing reads.
  std::array<Given, optionTable.size()> given;
  for (std::size_t i = 0; i < optionTable.size(); ++i) {
    const OptionSpec& o = optionTable[i];
    std::string names;
    if (o.letter != 0) names = std::string{'-', o.letter};
    if (!o.name.empty()) names += (names.empty() ? "--" : ",--") + std::string(o.name);
    Given& g = given[i];
    switch (o.takes) {
      case Takes::nothing: g.option = app.add_flag(names, g.flag)->disable_flag_override(); break;
      case Takes::each: g.option = app.add_option(names, g.values)->allow_extra_args(false); break;
      case Takes::once: g.option = app.add_option(names, g.value)->allow_extra_args(false); break;
      // Alone one second; a value only after "=", as "--watch=0.5".
      case Takes::afterEquals: g.option = app.add_flag(names + "{1}", g.value); break;
    }
  }
  Options& options = parsed.options;
  Filter& filter = options.filter;

  std::vector<const char*> args{argv[0]};
  for (const auto& arg : expanded.args) args.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ArgumentMismatch& e) {
    return fail(mismatchProblem(e.what()));
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    const bool afterDashes = extras.front() == "--" && extras.size() > 1;
    const std::string& first = afterDashes ? extras[1] : extras.front();
    if (!afterDashes && first.size() > 1 && first.front() == '-')
      return fail("unknown option '" + first + "'");
    return fail("unexpected argument '" + first + "'");
  }

  const auto stateValues = [&](const std::vector<std::string>& texts, bool exclude,
                               std::string_view option) -> bool {
    for (const auto& text : texts) {
      const bool negated = !exclude && text.starts_with("!");
      const auto set = parseStates(negated ? std::string_view(text).substr(1) : text);
      if (!set) {
        fail(std::string(option) + ": '" + text + "' is not a TCP state (" + stateNames() + ")");
        return false;
      }
      (exclude || negated ? filter.excludedStates : filter.states).add(*set);
    }
    return true;
  };
  if (!stateValues(given[optionAt("state")].values, false, "--state") ||
      !stateValues(given[optionAt("exclude-state")].values, true, "--exclude-state")) {
    return parsed;
  }
  const auto sides = [&](const std::vector<std::string>& texts, std::vector<AddressMatch>& into,
                         std::string_view option) -> bool {
    for (const auto& text : texts) {
      AddressMatch match;
      if (!parseSide(text, match)) {
        fail(std::string(option) + ": '" + text +
             "' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, :PORT)");
        return false;
      }
      into.push_back(match);
    }
    return true;
  };
  if (!sides(given[optionAt("local")].values, filter.local, "--local") ||
      !sides(given[optionAt("remote")].values, filter.remote, "--remote")) {
    return parsed;
  }
  const auto portValues = [&](const std::vector<std::string>& texts,
                              std::vector<std::uint16_t>& into, std::string_view option) -> bool {
    for (const auto& text : texts) {
      std::uint16_t port = 0;
      const std::string_view number =
          option != "--port" && text.starts_with(":") ? std::string_view(text).substr(1) : text;
      if (!parsePort(number, port)) {
        fail(std::string(option) + ": '" + text + "' is not a port number (0 to 65535)");
        return false;
      }
      into.push_back(port);
    }
    return true;
  };
  if (!portValues(given[optionAt("port")].values, filter.ports, "--port") ||
      !portValues(given[optionAt("sport")].values, filter.sports, "--sport") ||
      !portValues(given[optionAt("dport")].values, filter.dports, "--dport")) {
    return parsed;
  }
  for (const auto& text : given[optionAt("pid")].values) {
    std::uint32_t pid = 0;
    if (!parseNumber<std::uint32_t>(text, std::numeric_limits<std::uint32_t>::max(), pid))
      return fail("--pid: '" + text + "' is not a process id (0 to 4294967295)");
    filter.pids.push_back(pid);
  }
  filter.names = given[optionAt("name")].values;
  for (const auto& name : filter.names)
    if (name.empty()) return fail("--name: the name is empty");
  const auto flag = [&given](std::size_t at) { return given[at].flag; };
  const bool tcp = flag(optionAt("tcp")), udp = flag(optionAt("udp")),
             ipv4 = flag(optionAt("ipv4")), ipv6 = flag(optionAt("ipv6"));
  const bool summary = flag(optionAt("summary")), json = flag(optionAt("json")),
             prometheus = flag(optionAt("prometheus"));
  if (tcp || udp) filter.tcp = tcp, filter.udp = udp;
  if (ipv4 || ipv6) filter.ipv4 = ipv4, filter.ipv6 = ipv6;
  filter.listening = flag(optionAt("listening"));
  options.extended = flag(optionAt("extended"));
  options.header = !flag(optionAt("no-header"));
  options.byProcess = flag(optionAt("by-process"));
  if (json) options.format = Format::json;
  if (summary) options.mode = Mode::summary;
  const auto text = [&given](std::size_t at) -> std::optional<std::string> {
    const Given& g = given[at];
    return g.given() ? std::optional(g.value) : std::nullopt;
  };
  const WatchTexts watchTexts{text(optionAt("watch")),
                              text(optionAt("count")),
                              text(optionAt("color")),
                              text(optionAt("keep")),
                              text(optionAt("sort")),
                              flag(optionAt("events")),
                              summary};
  const bool watching = watchTexts.seconds.has_value();
  if (const std::string problem = parseWatchOptions(watchTexts, options); !problem.empty())
    return fail(problem);
  if (watching) options.mode = Mode::watch;
  if (options.byProcess && !summary) return fail("--by-process goes with --summary");
  const std::optional<std::string> file = text(optionAt("prometheus-file")),
                                   listen = text(optionAt("listen")),
                                   maxSeries = text(optionAt("max-series"));
  const bool toFile = file.has_value(), serve = listen.has_value();
  const int exposition = prometheus + toFile + serve;
  if (exposition > 1 || (exposition == 1 && (json || summary)))
    return fail(
        "--prometheus, --prometheus-file and --listen go alone, without --json or --summary");
  if (exposition == 1 && watching)
    return fail("--prometheus, --prometheus-file and --listen do not go with --watch");
  if (toFile) options.prometheusFile = *file;
  if (toFile && options.prometheusFile.empty()) return fail("--prometheus-file: the path is empty");
  if (serve && !parseListen(*listen, options.listen))
    return fail("--listen: '" + *listen + "' is not ADDRESS:PORT, [IPv6 ADDRESS]:PORT or PORT");
  if (maxSeries && !parseNumber<std::size_t>(*maxSeries, std::numeric_limits<std::size_t>::max(),
                                             options.maxSeries)) {
    return fail("--max-series: '" + *maxSeries + "' is not a number of series");
  }
  if (prometheus) options.mode = Mode::prometheus;
  if (toFile) options.mode = Mode::prometheusFile;
  if (serve) options.mode = Mode::listen;
  if (flag(optionAt("help")))
    parsed.action = Action::help;
  else if (flag(optionAt("version")))
    parsed.action = Action::version;
  return parsed;
}

namespace {

// One option's lines of --help: its forms, then its help from column 24,
// wrapped before column 79.
void appendHelp(std::string& out, const OptionSpec& o) {
  constexpr std::size_t column = 24, width = 78;
  std::string line = "  ";
  line += o.letter != 0 ? std::string{'-', o.letter} : std::string("  ");
  if (!o.name.empty()) {
    line += o.letter != 0 ? ", --" : "  --";
    line += o.name;
  }
  if (o.takes == Takes::afterEquals) {
    line += "[=" + std::string(o.value) + "]";
  } else if (!o.value.empty()) {
    line += " " + std::string(o.value);
  }
  line += "  ";
  if (line.size() < column) line.resize(column, ' ');
  bool first = true;
  for (std::string_view help = o.help; !help.empty();) {
    const auto blank = help.find(' ');
    const std::string_view word = help.substr(0, blank);
    help = blank == std::string_view::npos ? std::string_view() : help.substr(blank + 1);
    if (!first && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.assign(column, ' ');
      first = true;
    }
    if (!first) line += ' ';
    line += word;
    first = false;
  }
  out += line + "\n";
}

}  // namespace

std::string helpText() {
  std::string text = R"(Usage: iphelper-stat [OPTION]...
The machine's TCP and UDP endpoints, IPv4 and IPv6, with their state and
owning process: a table, or JSON with --json.

)";
  for (const OptionGroup group : optionGroups) {
    for (const OptionSpec& o : optionTable)
      if (o.group == group) appendHelp(text, o);
  }
  return text + R"(
Short options combine in any order (-tulpn); long ones may be shortened
while they name one option (--list), but for the four of the exposition.
Repeats of one option match any of their values; different options hold
together. Addresses and ports are numbers; no name is ever resolved. Every
filter applies to the exposition too.

--watch marks each change since the refresh before: + opened (green), -
closed (red), ~ state or owner changed (yellow), kept marked for --keep
refreshes (faint after the first) with the marked rows first. In the view:
q quits, space pauses, / searches, 1-9 and 0 sort by a column (again: the
other way), the arrows, PgUp, PgDn, Home and End scroll. Change lines read
"+ TIME PROTO LOCAL PEER STATE PID PROCESS DIR LIFETIME WAS_PID WAS_PROCESS",
TIME in UTC with milliseconds, "-" for a field without a value; with --json,
one JSON object per change and line. Polling misses an endpoint that opens
and closes between two refreshes. On Linux the kernel's reports of closing
sockets add it, opened and closed, without an owner, but for a TCP socket
closed by a reset on its own side (the kernel's report has no peer then);
without CAP_NET_ADMIN the reports' buffer holds a few hundred, and a refresh
says on standard error when some were dropped.

Exit status: 0 when listed, even when nothing matched; 1 when a table cannot
be read or the output cannot be written; 2 for a bad option. --watch goes on
past a table that cannot be read, says so on standard error and ends with 1;
SIGINT and SIGTERM end it with 0 after the last line, within a second even
when its output is blocked.
)";
}

std::string versionText() { return std::string(program) + " " + IPHELPER_VERSION + "\n"; }

}  // namespace iphelper::stat
