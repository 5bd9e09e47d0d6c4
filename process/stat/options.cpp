#include <algorithm>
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

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv) {
  CLI::App app{"", std::string(program)};
  app.set_help_flag();
  app.allow_extras();
  bool tcp = false, udp = false, ipv4 = false, ipv6 = false, help = false, version = false;
  std::vector<std::string> states, ports, pids;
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
  flag("-h,--help", help);
  flag("--version", version);
  app.add_option("--state", states)->allow_extra_args(false);
  app.add_option("--port", ports)->allow_extra_args(false);
  app.add_option("--pid", pids)->allow_extra_args(false);
  WatchTexts watchTexts;
  addWatchOptions(app, watchTexts);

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
  if (const std::string problem = parseWatchOptions(watchTexts, options.watch); !problem.empty())
    return fail(problem);
  if (watchTexts.watching()) parsed.action = Action::watch;
  if (tcp || udp) options.tcp = tcp, options.udp = udp;
  if (ipv4 || ipv6) options.ipv4 = ipv4, options.ipv6 = ipv6;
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
      --watch[=SECS] the endpoints again every SECS seconds (default 1, at
                     least 0.1): on a terminal the table redrawn in place,
                     otherwise one line per change; q or Ctrl-C leaves
      --events       with --watch: change lines even on a terminal
      --count N      with --watch: stop after N refreshes
      --color WHEN   with --watch: colour the terminal view auto (unless
                     NO_COLOR is set), always or never
  -h, --help         this text
      --version      the version

Short options combine (-tl4). --state, --port and --pid may be repeated: an
endpoint matches any of the values given. Addresses and ports are numbers;
no name is ever resolved.

--watch marks each change since the refresh before: + opened (green), -
closed (red, shown once), ~ state or owner changed (yellow). Change lines
read "+ TIME PROTO LOCAL PEER STATE PID PROCESS", TIME in UTC with
milliseconds; with --json, one JSON object per change and line. Polling misses
an endpoint that opens and closes between two refreshes. On Linux the
kernel's reports of closing sockets add it, as closed and without an owner,
but for a TCP socket closed by a reset on its own side (the kernel's report
has no peer then); without CAP_NET_ADMIN the reports' buffer holds a few
hundred, and a refresh says on standard error when some were dropped.

Exit status: 0 when listed, 1 when a table cannot be read or the output
cannot be written, 2 for a bad option. --watch goes on past a table that
cannot be read, says so on standard error and ends with 1; SIGINT and
SIGTERM end it with 0 after the last line.
)";
}

std::string versionText() { return std::string(program) + " " + IPHELPER_VERSION + "\n"; }

}  // namespace iphelper::stat
