#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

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

// The options, each once: its short letter (or 0), its long name, and whether
// it takes a value. The parser and the expansion of shortened names share it.
// An option marked `whole` is taken only in full: the Prometheus modes' names
// share prefixes with older options (--list stays --listening).
struct OptionName {
  char letter;
  std::string_view name;
  bool value;
  bool whole = false;
};
constexpr std::array optionNames = {
    OptionName{'t', "tcp", false},
    OptionName{'u', "udp", false},
    OptionName{'4', "ipv4", false},
    OptionName{'6', "ipv6", false},
    OptionName{'l', "listening", false},
    OptionName{'a', "all", false},
    OptionName{'n', "numeric", false},
    OptionName{'p', "processes", false},
    OptionName{'o', "", false},
    OptionName{'e', "extended", false},
    OptionName{'H', "no-header", false},
    OptionName{'s', "summary", false},
    OptionName{0, "by-process", false},
    OptionName{0, "json", false},
    OptionName{0, "state", true},
    OptionName{0, "exclude-state", true},
    OptionName{0, "local", true},
    OptionName{0, "remote", true},
    OptionName{0, "port", true},
    OptionName{0, "sport", true},
    OptionName{0, "dport", true},
    OptionName{0, "pid", true},
    OptionName{0, "name", true},
    OptionName{'h', "help", false},
    OptionName{0, "version", false},
    OptionName{0, "prometheus", false, true},
    OptionName{0, "prometheus-file", true, true},
    OptionName{0, "listen", true, true},
    OptionName{0, "max-series", true, true},
    OptionName{0, "web-config", true, true},
    OptionName{0, "max-requests", true, true},
    OptionName{0, "watch", false},
    OptionName{0, "count", true},
    OptionName{0, "events", false},
    OptionName{0, "color", true},
};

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
            std::find_if(optionNames.begin(), optionNames.end(),
                         [letter](const OptionName& o) { return o.letter == letter; });
        if (letter == 0 || known == optionNames.end()) {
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
    std::vector<const OptionName*> candidates;
    for (const auto& o : optionNames)
      if (o.name == name) candidates.assign(1, &o);
    if (candidates.empty()) {
      for (const auto& o : optionNames)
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
    value = candidates.front()->value && equals == std::string_view::npos;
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
  bool tcp = false, udp = false, ipv4 = false, ipv6 = false, help = false, version = false;
  bool habit = false, summary = false, json = false, noHeader = false, prometheus = false;
  std::string listen, maxSeries, maxRequests;
  std::vector<std::string> states, excluded, locals, remotes, ports, sports, dports, pids;
  Options& options = parsed.options;
  Filter& filter = options.filter;
  const auto flag = [&app](const std::string& names, bool& value) {
    app.add_flag(names, value)->disable_flag_override();
  };
  flag("-t,--tcp", tcp);
  flag("-u,--udp", udp);
  flag("-4,--ipv4", ipv4);
  flag("-6,--ipv6", ipv6);
  flag("-l,--listening", filter.listening);
  // Habits of ss, netstat and lsof that change nothing here: numbers are
  // always shown, and every endpoint and owner is always listed.
  flag("-a,--all", habit);
  flag("-n,--numeric", habit);
  flag("-p,--processes", habit);
  flag("-o", habit);
  flag("-e,--extended", options.extended);
  flag("-H,--no-header", noHeader);
  flag("-s,--summary", summary);
  flag("--by-process", options.byProcess);
  flag("--json", json);
  flag("--prometheus", prometheus);
  flag("-h,--help", help);
  flag("--version", version);
  const auto valued = [&app](const std::string& name, std::vector<std::string>& values) {
    app.add_option(name, values)->allow_extra_args(false);
  };
  valued("--state", states);
  valued("--exclude-state", excluded);
  valued("--local", locals);
  valued("--remote", remotes);
  valued("--port", ports);
  valued("--sport", sports);
  valued("--dport", dports);
  valued("--pid", pids);
  valued("--name", filter.names);
  app.add_option("--prometheus-file", options.prometheusFile)->allow_extra_args(false);
  app.add_option("--listen", listen)->allow_extra_args(false);
  app.add_option("--max-series", maxSeries)->allow_extra_args(false);
  app.add_option("--web-config", options.webConfig)->allow_extra_args(false);
  app.add_option("--max-requests", maxRequests)->allow_extra_args(false);
  WatchTexts watchTexts;
  addWatchOptions(app, watchTexts);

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
  if (!stateValues(states, false, "--state") || !stateValues(excluded, true, "--exclude-state"))
    return parsed;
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
  if (!sides(locals, filter.local, "--local") || !sides(remotes, filter.remote, "--remote"))
    return parsed;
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
  if (!portValues(ports, filter.ports, "--port") || !portValues(sports, filter.sports, "--sport") ||
      !portValues(dports, filter.dports, "--dport")) {
    return parsed;
  }
  for (const auto& text : pids) {
    std::uint32_t pid = 0;
    if (!parseNumber<std::uint32_t>(text, std::numeric_limits<std::uint32_t>::max(), pid))
      return fail("--pid: '" + text + "' is not a process id (0 to 4294967295)");
    filter.pids.push_back(pid);
  }
  for (const auto& name : filter.names)
    if (name.empty()) return fail("--name: the name is empty");
  if (tcp || udp) filter.tcp = tcp, filter.udp = udp;
  if (ipv4 || ipv6) filter.ipv4 = ipv4, filter.ipv6 = ipv6;
  options.header = !noHeader;
  if (json) options.format = Format::json;
  if (summary) options.mode = Mode::summary;
  if (const std::string problem = parseWatchOptions(watchTexts, options.watch); !problem.empty())
    return fail(problem);
  if (watchTexts.watching() && summary) return fail("--summary does not go with --watch");
  if (watchTexts.watching()) options.mode = Mode::watch;
  if (options.byProcess && !summary) return fail("--by-process goes with --summary");
  const bool toFile = app.count("--prometheus-file") != 0, serve = app.count("--listen") != 0;
  const int exposition = prometheus + toFile + serve;
  if (exposition > 1 || (exposition == 1 && (json || summary)))
    return fail(
        "--prometheus, --prometheus-file and --listen go alone, without --json or --summary");
  if (exposition == 1 && watchTexts.watching())
    return fail("--prometheus, --prometheus-file and --listen do not go with --watch");
  if (toFile && options.prometheusFile.empty()) return fail("--prometheus-file: the path is empty");
  if (serve && !parseListen(listen, options.listen))
    return fail("--listen: '" + listen + "' is not ADDRESS:PORT, [IPv6 ADDRESS]:PORT or PORT");
  if (app.count("--max-series") != 0 &&
      !parseNumber<std::size_t>(maxSeries, std::numeric_limits<std::size_t>::max(),
                                options.maxSeries)) {
    return fail("--max-series: '" + maxSeries + "' is not a number of series");
  }
  const bool webConfig = app.count("--web-config") != 0;
  if ((webConfig || app.count("--max-requests") != 0) && !serve)
    return fail("--web-config and --max-requests go with --listen");
  if (webConfig && options.webConfig.empty()) return fail("--web-config: the path is empty");
  if (app.count("--max-requests") != 0 &&
      !parseNumber<std::size_t>(maxRequests, std::numeric_limits<std::size_t>::max(),
                                options.maxRequests)) {
    return fail("--max-requests: '" + maxRequests + "' is not a number of requests");
  }
  if (prometheus) options.mode = Mode::prometheus;
  if (toFile) options.mode = Mode::prometheusFile;
  if (serve) options.mode = Mode::listen;
  if (help)
    parsed.action = Action::help;
  else if (version)
    parsed.action = Action::version;
  return parsed;
}

std::string helpText() {
  return R"(Usage: iphelper-stat [OPTION]...
The machine's TCP and UDP endpoints, IPv4 and IPv6, with their state and
owning process: a table, or JSON with --json.

  -t, --tcp             TCP endpoints
  -u, --udp             UDP endpoints (neither -t nor -u: both)
  -4, --ipv4            IPv4 endpoints
  -6, --ipv6            IPv6 endpoints (neither -4 nor -6: both)
  -l, --listening       listening TCP endpoints and UDP endpoints without peer
      --state NAME      TCP endpoints in state NAME: LISTEN, ESTABLISHED,
                        TIME_WAIT, ... as ss, netstat or PowerShell spell them,
                        any case; a group: all, connected, synchronized,
                        bucket, big; '!NAME' leaves NAME out
      --exclude-state NAME  leaves the endpoints in state NAME out
      --local ADDR[:PORT]   the local side: an address, a prefix (10.0.0.0/8,
                        fe80::/10), [IPv6]:PORT, or :PORT alone
      --remote ADDR[:PORT]  the same for the peer
      --sport N         the local port N
      --dport N         the peer's port N
      --port N          the local or the peer's port N
      --pid N           endpoints of process N
      --name NAME       endpoints of the programs named NAME (a glob: *, ?, [])
  -e, --extended        the User and Path columns
  -H, --no-header       no header row
  -s, --summary         counts by protocol, state and IP version
      --by-process      the summary's counts by owning process too
      --json            JSON: one object per endpoint, or the summary
      --prometheus      Prometheus' text exposition format instead
      --prometheus-file PATH  the exposition written to PATH, whole (through
                        a new file beside it), for node_exporter's textfile
                        collector
      --listen [ADDRESS:]PORT  serve the exposition on
                        http://ADDRESS:PORT/metrics (127.0.0.1 unless given;
                        [::1]:PORT for IPv6), one table read per scrape
      --web-config FILE  with --listen: TLS and users with bcrypt hashes, in
                        the YAML of Prometheus' exporters (node_exporter's
                        --web.config.file)
      --max-requests N  with --listen: at most N scrapes at once, the rest
                        answered 503 (default 40; 0: no bound)
      --max-series N    at most N series of endpoints, connections and
                        listeners in the exposition (default 10000; 0: no
                        bound); iphelper_series_dropped_total counts the rest
      --watch[=SECS]    the endpoints again every SECS seconds (default 1,
                        at least 0.1): on a terminal the table redrawn in
                        place, otherwise one line per change; q or Ctrl-C
                        leaves
      --events          with --watch: change lines even on a terminal
      --count N         with --watch: stop after N refreshes
      --color WHEN      with --watch: colour the terminal view auto (unless
                        NO_COLOR is set), always or never
  -a, -n, -p, -o        accepted and changing nothing: every endpoint and
                        every owner is listed, with numbers only
  -h, --help            this text
      --version         the version

Short options combine in any order (-tulpn); long ones may be shortened
while they name one option (--list), but for those of the exposition.
Repeats of one option match any of their values; different options hold
together. Addresses and ports are numbers; no name is ever resolved. Every
filter applies to the exposition too.

--watch marks each change since the refresh before: + opened (green), -
closed (red, shown once), ~ state or owner changed (yellow). Change lines
read "+ TIME PROTO LOCAL PEER STATE PID PROCESS", TIME in UTC with
milliseconds; with --json, one JSON object per change and line. Polling misses
an endpoint that opens and closes between two refreshes. On Linux the
kernel's reports of closing sockets add it, as closed and without an owner,
but for a TCP socket closed by a reset on its own side (the kernel's report
has no peer then); without CAP_NET_ADMIN the reports' buffer holds a few
hundred, and a refresh says on standard error when some were dropped.

Exit status: 0 when listed, even when nothing matched; 1 when a table cannot
be read or the output cannot be written; 2 for a bad option. --watch goes on
past a table that cannot be read, says so on standard error and ends with 1;
SIGINT and SIGTERM end it with 0 after the last line.
)";
}

std::string versionText() { return std::string(program) + " " + IPHELPER_VERSION + "\n"; }

}  // namespace iphelper::stat
