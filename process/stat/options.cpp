#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

constexpr std::string_view program = "iphelper-stat";

// One line whatever the problem's text holds: an argument may hold line breaks.
std::string usageLine(std::string_view problem) {
  std::string line = std::string(program) + ": ";
  for (const char c : problem) line += c == '\n' || c == '\r' ? ' ' : c;
  return line + "; see '" + std::string(program) + " --help'\n";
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

constexpr TcpState firstState = TcpState::Closed, lastState = TcpState::DeleteTcb;

bool parseState(std::string_view text, TcpState& state) {
  for (auto n = static_cast<std::uint32_t>(firstState); n <= static_cast<std::uint32_t>(lastState);
       ++n) {
    const std::string_view name = StateName(static_cast<TcpState>(n));
    const bool same = name.size() == text.size() &&
                      std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                        const auto lower = [](char c) {
                          return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                        };
                        return lower(a) == lower(b);
                      });
    if (same) {
      state = static_cast<TcpState>(n);
      return true;
    }
  }
  return false;
}

std::string stateNames() {
  std::string names;
  for (auto n = static_cast<std::uint32_t>(firstState); n <= static_cast<std::uint32_t>(lastState);
       ++n) {
    if (!names.empty()) names += ", ";
    names += StateName(static_cast<TcpState>(n));
  }
  return names;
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

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv) {
  CLI::App app{"", std::string(program)};
  app.set_help_flag();
  app.allow_extras();
  bool tcp = false, udp = false, ipv4 = false, ipv6 = false, help = false, version = false;
  std::vector<std::string> states, ports, pids;
  bool prometheus = false;
  std::string prometheusFile, listen, maxSeries;
  ParsedOptions parsed;
  Options& options = parsed.options;
  const auto flag = [&app](const char* names, bool& value) {
    app.add_flag(names, value)->disable_flag_override();
  };
  flag("-t,--tcp", tcp);
  flag("-u,--udp", udp);
  flag("-4,--ipv4", ipv4);
  flag("-6,--ipv6", ipv6);
  flag("-l,--listening", options.listening);
  flag("--json", options.json);
  flag("--prometheus", prometheus);
  flag("-h,--help", help);
  flag("--version", version);
  app.add_option("--state", states)->allow_extra_args(false);
  app.add_option("--port", ports)->allow_extra_args(false);
  app.add_option("--pid", pids)->allow_extra_args(false);
  app.add_option("--prometheus-file", prometheusFile)->allow_extra_args(false);
  app.add_option("--listen", listen)->allow_extra_args(false);
  app.add_option("--max-series", maxSeries)->allow_extra_args(false);

  const auto fail = [&parsed](std::string_view problem) {
    parsed.action = Action::usageError;
    parsed.error = usageLine(problem);
    return parsed;
  };
  try {
    app.parse(argc, argv);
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

  for (const auto& text : states) {
    TcpState state{};
    if (!parseState(text, state))
      return fail("--state: '" + text + "' is not a TCP state (" + stateNames() + ")");
    options.states.push_back(state);
  }
  for (const auto& text : ports) {
    std::uint16_t port = 0;
    if (!parseNumber<std::uint16_t>(text, std::numeric_limits<std::uint16_t>::max(), port))
      return fail("--port: '" + text + "' is not a port number (0 to 65535)");
    options.ports.push_back(port);
  }
  for (const auto& text : pids) {
    std::uint32_t pid = 0;
    if (!parseNumber<std::uint32_t>(text, std::numeric_limits<std::uint32_t>::max(), pid))
      return fail("--pid: '" + text + "' is not a process id (0 to 4294967295)");
    options.pids.push_back(pid);
  }
  const bool toFile = app.count("--prometheus-file") != 0, serve = app.count("--listen") != 0;
  if (options.json + prometheus + toFile + serve > 1)
    return fail("choose one of --json, --prometheus, --prometheus-file and --listen");
  if (toFile && prometheusFile.empty()) return fail("--prometheus-file: the path is empty");
  if (serve && !parseListen(listen, parsed.listen))
    return fail("--listen: '" + listen + "' is not ADDRESS:PORT, [IPv6 ADDRESS]:PORT or PORT");
  if (app.count("--max-series") != 0 &&
      !parseNumber<std::size_t>(maxSeries, std::numeric_limits<std::size_t>::max(),
                                options.maxSeries)) {
    return fail("--max-series: '" + maxSeries + "' is not a number of series");
  }
  if (tcp || udp) options.tcp = tcp, options.udp = udp;
  if (ipv4 || ipv6) options.ipv4 = ipv4, options.ipv6 = ipv6;
  if (help) {
    parsed.action = Action::help;
  } else if (version) {
    parsed.action = Action::version;
  } else if (prometheus) {
    parsed.action = Action::prometheus;
  } else if (toFile) {
    parsed.action = Action::prometheusFile;
    parsed.prometheusFile = prometheusFile;
  } else if (serve) {
    parsed.action = Action::listen;
  }
  return parsed;
}

std::string helpText() {
  return R"(Usage: iphelper-stat [OPTION]...
The machine's TCP and UDP endpoints, IPv4 and IPv6, with their state and
owning process: a table, or JSON with --json.

  -t, --tcp          TCP endpoints
  -u, --udp          UDP endpoints (neither -t nor -u: both)
  -4, --ipv4         IPv4 endpoints
  -6, --ipv6         IPv6 endpoints (neither -4 nor -6: both)
  -l, --listening    listening TCP endpoints and every UDP endpoint only
      --state NAME   TCP endpoints in state NAME (LISTEN, ESTABLISHED,
                     TIME_WAIT, ...; any case)
      --port N       endpoints whose local or peer port is N
      --pid N        endpoints of process N
      --json         one JSON array, one object per endpoint
      --prometheus   Prometheus' text exposition format instead
      --prometheus-file PATH
                     the exposition written to PATH, whole (through a
                     new file beside it), for node_exporter's textfile
                     collector
      --listen [ADDRESS:]PORT
                     serve the exposition on http://ADDRESS:PORT/metrics
                     (127.0.0.1 unless given; [::1]:PORT for IPv6), one
                     table read per scrape
      --max-series N at most N series of endpoints, connections and
                     listeners in the exposition (default 10000; 0: no
                     bound); iphelper_series_dropped_total counts the rest
  -h, --help         this text
      --version      the version

Short options combine (-tl4). --state, --port and --pid may be repeated: an
endpoint matches any of the values given. Addresses and ports are numbers;
no name is ever resolved. Every filter applies to the exposition too.

Exit status: 0 when listed, 1 when a table cannot be read or the output
cannot be written, 2 for a bad option.
)";
}

std::string versionText() { return std::string(program) + " " + IPHELPER_VERSION + "\n"; }

}  // namespace iphelper::stat
