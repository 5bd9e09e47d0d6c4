/*
 * Turns the command line of iphelper-stat into a ParsedOptions and writes its help and version
 * texts. The arguments are first rewritten into plain single options, with the filter words and
 * the choices of flags set apart, because CLI11 is handed only the options. The parsed values then
 * fill the filter and the output settings, after which combinations that contradict each other are
 * refused. A refusal becomes one usage line with Action::usageError, while a harmless
 * contradiction only adds a warning. Parsing, the lookups by name and the help text share
 * optionTable, whose order also fixes the positions in the array of parsed values.
 */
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

#include "process/stat/expression.h"
#include "process/stat/option_table.h"
#include "process/stat/sort.h"
#include "process/stat/stat.h"
#include "process/stat/values.h"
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
  // A throw cannot be part of a constant expression, so a misspelled name in a call of optionAt
  // stops the build instead of failing at run time.
  throw std::invalid_argument("no such option");
}

// The habits of ss, netstat and lsof that this command does not take, each
// with what to do instead.
struct RefusedHabit {
  // 0 for a habit that has a long form only; refusedLetter never matches such an entry.
  char letter;
  // An empty name marks a habit that has a letter only; refusedName passes over it.
  std::string_view name, answer;
};
// Consulted only after optionTable has given no match. A long name here that also begins the name
// of a shortenable option is therefore taken as that option, and its answer is not shown.
constexpr RefusedHabit refusedHabits[] = {
    {'c', "continuous", "netstat's -c is --watch here (--watch 2: every 2 seconds)"},
    {'E', {}, "ss's -E is --watch here, with --events for change lines on a terminal"},
    {'f', "family", "ss's -f FAMILY is -4 or -6 here, and names are never looked up (netstat -f)"},
    {'A', "query", "ss's -A QUERY is -t or -u here"},
    {0, "socket", "ss's --socket QUERY is -t or -u here"},
    {'r', "resolve", "names are never looked up here, and routes are not listed (ip route)"},
    {0, "route", "routes are not listed here (ip route)"},
    {'x', "unix", "only TCP and UDP endpoints are listed here (Unix sockets: ss -x)"},
    {'w', "raw", "only TCP and UDP endpoints are listed here"},
    {'S', "sctp", "only TCP and UDP endpoints are listed here"},
    {'d', "dccp", "only TCP and UDP endpoints are listed here"},
    {'M', "mptcp", "only TCP and UDP endpoints are listed here"},
    {'0', "packet", "only TCP and UDP endpoints are listed here"},
    {0, "interfaces", "interfaces are not listed here (ip -s link)"},
    {'m', "memory", "socket memory is not shown (ss -m)"},
    {'K', "kill", "this command never closes a socket (ss -K does)"},
    {'T', "threads", "threads are not shown: the owner is the process"},
    {'O', "oneline", "each endpoint is one line anyway: leave -O out"},
    {'P', {}, "ports are numbers anyway (lsof -P): leave -P out"},
    {'W', "wide", "addresses are never cut here: leave -W out"},
    {'D', "diag", "the tables are shown, not dumped (ss -D)"},
    {'F', "filter", "give the filter after the options: iphelper-stat -t state established"},
    {'V', {}, "the version is --version"},
    {'v', "verbose", "nothing more is shown: leave -v out"},
    {'q', {}, "sockets bound but not listening (netstat -q) are in no table of the system"},
    {'y', {}, "connection templates are not shown"},
    {'g', "groups", "multicast groups are not listed (ip maddr)"},
    {0, "program", "the owners are shown anyway (netstat --program): leave it out"},
    {0, "timers", "timers are not shown"},
    {0, "options", "timers are not shown (ss -o); -o alone is Windows netstat's, accepted"},
    {0, "statistics",
     "protocol counters are not shown (nstat, netstat -s); -s counts endpoints by state"},
};

// The first entry with the letter gives the answer; a letter that is in no entry is reported as
// unknown.
std::string refusedLetter(char letter) {
  for (const auto& h : refusedHabits)
    if (h.letter == letter && letter != 0)
      return "option '-" + std::string(1, letter) + "' is not taken: " + std::string(h.answer);
  return "unknown option '-" + std::string(1, letter) + "'";
}

// `name` is the part before "=", `arg` the whole argument. "--memory=1" is thus matched as
// "memory", while an unknown option is quoted back with its value.
std::string refusedName(std::string_view arg, std::string_view name) {
  for (const auto& h : refusedHabits)
    if (!h.name.empty() && h.name == name)
      return "option '--" + std::string(name) + "' is not taken: " + std::string(h.answer);
  return "unknown option '" + std::string(arg) + "'";
}

// Lower case, for the words of a flag's choices.
std::string lowered(std::string_view text) {
  // Only ASCII letters change, whatever the locale is, so the bytes of UTF-8 text pass through
  // untouched.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `word` is one of the blank-separated `choices`, in any case.
bool isChoice(std::string_view choices, std::string_view word) {
  // Only the word is lowered, so `choices` has to be in lower case already, with single blanks
  // between its words.
  const std::string wanted = lowered(word);
  while (!choices.empty()) {
    const auto blank = choices.find(' ');
    // For the last choice `blank` is npos, and substr then yields all that is left.
    if (choices.substr(0, blank) == wanted) return true;
    choices = blank == std::string_view::npos ? std::string_view() : choices.substr(blank + 1);
  }
  return false;
}

// Seconds as --watch takes them: digits with one point at most.
bool looksLikeSeconds(std::string_view text) {
  // Without a point both searches give npos and agree; "1.2.3" fails, with its points at 1 and 3.
  // ".5" and "5." pass. The range is not looked at here, only whether the text can belong to the
  // option before it.
  return !text.empty() && text != "." &&
         text.find_first_not_of("0123456789.") == std::string_view::npos &&
         text.find('.') == text.rfind('.');
}

// After a problem the lists hold only what came before the refused argument, so `problem` has to
// be tested before they are used.
struct Expanded {
  std::vector<std::string> args;     // the options, for CLI11
  std::vector<std::string> words;    // the rest, in their order: the filter
  std::vector<std::string> choices;  // the choices that flags took (-p tcp), lower case
  std::string problem;               // empty when expanded
};

// The command line in the form that CLI11 takes: each cluster of short flags
// split into one flag per letter (an unknown letter is named alone), each
// shortened long name written out (a shortening of several is refused), an
// optional value joined to its option; the words that are no option, and
// everything after "--", set apart.
Expanded expand(int argc, const char* const* argv) {
  Expanded out;
  // `options` turns false at "--" and stays so. `value` is true while the option just read still
  // waits for its value in the next argument.
  bool options = true, value = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before anything else, so that a value may begin with a dash or even be "--". If the
    // arguments end while a value is awaited, nothing is added and CLI11 reports the missing
    // value.
    if (value) {
      value = false;
      out.args.emplace_back(arg);
      continue;
    }
    // An empty argument and a lone "-" are words too. Once "--" has been seen, even "-t" is one,
    // and so is a second "--".
    if (!options || arg.size() < 2 || arg.front() != '-') {
      out.words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (arg[1] != '-') {
      // "-tul" becomes "-t", "-u" and "-l". The walk stops early at a letter that takes a value,
      // since the rest of the cluster belongs to it.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char letter = arg[k];
        const auto* const known =
            std::find_if(optionTable.begin(), optionTable.end(),
                         [letter](const OptionSpec& o) { return o.letter == letter; });
        // Options without a letter store 0 in the table, so a 0 must not count as found.
        if (letter == 0 || known == optionTable.end()) {
          out.problem = refusedLetter(letter);
          return out;
        }
        out.args.push_back("-" + std::string(1, letter));
        // A letter that takes a value takes the rest of its cluster (-Nfoo),
        // else the next argument (-tN foo).
        if (known->takes == Takes::once || known->takes == Takes::each) {
          if (k + 1 < arg.size()) {
            out.args.emplace_back(arg.substr(k + 1));
          } else {
            value = true;
          }
          // What is left of the cluster has been used as the value and must not be read as more
          // flags.
          break;
        }
        // The last letter of a cluster takes a choice that follows: -ano -p tcp.
        if (!known->choices.empty() && k + 1 == arg.size() && i + 1 < argc) {
          // The next argument is used up only when it is one of the choices. With "-p state
          // established" the word "state" stays in place and reaches the filter expression.
          if (isChoice(known->choices, argv[i + 1])) {
            // The choice goes to its own list and not to `args`, because the option is a plain
            // flag for CLI11. The increment of i keeps the word from being read again as part of
            // the filter.
            out.choices.push_back(lowered(argv[++i]));
          } else if (isChoice("ip ipv6 icmp icmpv6", argv[i + 1])) {
            // Windows netstat's protocols of -s, which no table holds here.
            out.problem = "-" + std::string(1, letter) + ": '" + std::string(argv[i + 1]) +
                          "' is not taken: tcp, udp, tcpv6 and udpv6 name the tables here";
            return out;
          }
        }
      }
      continue;
    }
    const std::string_view body = arg.substr(2);
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::vector<const OptionSpec*> candidates;
    // An exact name replaces the list and makes the search for shortened names below unnecessary.
    // "--prometheus" is therefore not ambiguous, although "--prometheus-file" begins with it.
    for (const auto& o : optionTable)
      if (o.name == name) candidates.assign(1, &o);
    if (candidates.empty()) {
      // Options marked `whole` have to be written out; a shortened form of theirs matches nothing
      // here and ends as unknown unless another option begins the same way.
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
      out.problem = refusedName(arg, name);
      return out;
    }
    const OptionSpec& o = *candidates.front();
    // CLI11 is given the full name, so it never has to resolve a shortened one itself.
    std::string full = "--" + std::string(o.name);
    if (o.takes == Takes::optional) {
      // "--watch=" gives no value: refused, not taken as the default.
      if (equals != std::string_view::npos && equals + 1 == body.size()) {
        out.problem = "--" + std::string(o.name) + ": '' is not a number of seconds";
        return out;
      }
      if (equals != std::string_view::npos) {
        // The text from `equals` on still holds the "=", so it can be appended as it is.
        full += body.substr(equals);
      } else if (i + 1 < argc && looksLikeSeconds(argv[i + 1])) {
        // "--watch 2" becomes "--watch=2", whereas "--watch state established" stays a bare
        // "--watch" and leaves both words to the filter. Joining is needed because CLI11 knows the
        // option as a flag, which takes a value only after "=".
        full += "=" + std::string(argv[++i]);
      }
      out.args.push_back(full);
      continue;
    }
    // The value of an option that takes one may be the next argument, "-1" too.
    value = (o.takes == Takes::each || o.takes == Takes::once) && equals == std::string_view::npos;
    // A value given to a plain flag, as in "--json=1", is passed on as well: CLI11 refuses it, and
    // mismatchProblem words the refusal.
    out.args.push_back(full +
                       (equals == std::string_view::npos ? "" : std::string(body.substr(equals))));
  }
  return out;
}

// A decimal number of at most `max`: digits only, no sign, no blanks.
template <class Number>
bool parseNumber(std::string_view text, Number max, Number& value) {
  // Parsed in 64 bits against `max` before narrowing, so that a number too large for Number is
  // refused and does not wrap: 65536 as a port would otherwise become 0. `value` is left alone on
  // failure.
  std::uint64_t parsed = 0;
  if (!parseDecimal(text, max, parsed)) return false;
  value = static_cast<Number>(parsed);
  return true;
}

// The loops over states count from the first to the last and cast each number back, which needs
// the enumerators between them to be contiguous.
constexpr TcpState firstState = TcpState::Closed, lastState = TcpState::DeleteTcb;

// Lower case without '_', '-' and blanks: "FIN_WAIT_1", "fin-wait-1" and
// "FinWait1" are all "finwait1".
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Dropping separators is what lets one table of spellings serve tools that write the same
    // state differently; the names in that table must therefore be in this folded form as well.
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

// CLI11's texts of a value missing or given to a flag, as one line of ours.
std::string mismatchProblem(std::string_view what) {
  // The cases are recognised by CLI11's own wording. Should a release of the library word them
  // differently, the text falls through to the last line and is shown unchanged.
  const auto colon = what.find(':');
  if (what.find("missing") != std::string_view::npos && colon != std::string_view::npos)
    return "option '" + std::string(what.substr(0, colon)) + "' needs a value";
  const auto given = what.find(" was given a disallowed flag override");
  if (given != std::string_view::npos) {
    // CLI11 names the flag without dashes here, so they are put back by length: "t" becomes "-t"
    // and "json" becomes "--json".
    std::string name(what.substr(0, given));
    return "option '" + std::string(name.size() == 1 ? "-" : "--") + name + "' takes no value";
  }
  return std::string(what);
}

}  // namespace

// Tries three sources in turn on the folded text: the module's own state names, the other tools'
// spellings, then ss's groups. The first two give a set of one state and a group may give several;
// nullopt means that no source knows the name.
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
      {"estab", S::Established},  {"synrecv", S::SynRcvd}, {"synreceived", S::SynRcvd},
      {"listening", S::Listen},   {"unconn", S::Closed},   {"close", S::Closed},
      {"unconnected", S::Closed},
  };
  // Counts in the underlying number because an enum class has no increment.
  for (auto n = static_cast<std::uint32_t>(firstState); n <= static_cast<std::uint32_t>(lastState);
       ++n) {
    if (folded(StateName(static_cast<S>(n))) == name) return setOf({static_cast<S>(n)});
  }
  for (const auto& s : spellings)
    if (s.name == name) return setOf({s.state});
  // ss's groups, over the states that this system's tables hold.
  const auto allBut = [](std::initializer_list<TcpState> left) {
    // Built up from the whole range minus the states in `left`, so a state added inside the range
    // joins these groups without a change here.
    StateSet set;
    for (auto n = static_cast<std::uint32_t>(firstState);
         n <= static_cast<std::uint32_t>(lastState); ++n) {
      const auto state = static_cast<S>(n);
      if (std::find(left.begin(), left.end(), state) == left.end()) set.add(state);
    }
    return set;
  };
  if (name == "all") return allBut({});
  // Keeps SynSent, which "synchronized" below leaves out; otherwise the two are the same set.
  if (name == "connected") return allBut({S::Listen, S::Closed});
  if (name == "synchronized") return allBut({S::Listen, S::Closed, S::SynSent});
  if (name == "bucket") return setOf({S::SynRcvd, S::TimeWait});
  // The exact complement of "bucket", so Listen and Closed are in it.
  if (name == "big") return allBut({S::SynRcvd, S::TimeWait});
  return std::nullopt;
}

// ADDR:PORT, [ADDR]:PORT for IPv6, :PORT or PORT alone for 127.0.0.1. The
// address's text is checked when the server binds it.
bool parseListen(std::string_view text, ListenAddress& listen) {
  // The last colon separates the port: "[::1]:9100" splits into "[::1]" and "9100". Without a
  // colon the whole text is the port and the host stays empty.
  const auto colon = text.rfind(':');
  std::string_view host, port = text;
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with('[')) {
      // Refuses "[]" for its length. "[::1]" without a port fails here too: its last colon lies
      // inside the brackets, so the host part is "[:" and has no closing bracket.
      if (!host.ends_with(']') || host.size() < 3) return false;
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return false;  // an IPv6 address takes brackets
    }
  }
  if (!parseNumber<std::uint16_t>(port, std::numeric_limits<std::uint16_t>::max(), listen.port))
    return false;
  // An empty host, from ":9100" or "9100", leaves the default that `listen` came with.
  if (!host.empty()) listen.host = std::string(host);
  return true;
}

namespace {

// What the command line gave for one option of optionTable.
struct Given {
  // Which of the three value members is filled follows from the option's Takes; the others keep
  // their defaults.
  bool flag = false;                // Takes::nothing
  std::vector<std::string> values;  // Takes::each
  std::string value;                // Takes::once and Takes::optional
  // Owned by the CLI::App that made it, so it is valid only while that object lives, and null
  // until the option has been added.
  CLI::Option* option = nullptr;
  // Counts occurrences instead of looking at the text, so an option given with an empty value
  // still differs from one that is absent.
  [[nodiscard]] bool given() const { return option->count() != 0; }
};

}  // namespace

ParsedOptions parseOptions(int argc, const char* const* argv) {
  return parseOptions(argc, argv, System{});
}

// The checks run in a fixed order, and the first problem is the one reported. Help and version are
// decided at the very end, so "--help" beside an unknown option still ends as a usage error.
ParsedOptions parseOptions(int argc, const char* const* argv, const System& system) {
  ParsedOptions parsed;
  // Records the problem in `parsed` and also returns a copy of it. The helpers below that answer
  // with a bool ignore the copy, and their callers return `parsed`, which already holds the error.
  const auto fail = [&parsed](std::string_view problem) {
    parsed.action = Action::usageError;
    parsed.error = usageLine(problem);
    return parsed;
  };
  const auto warn = [&parsed](std::string_view problem) {
    parsed.warnings.push_back(std::string(program) + ": warning: " + std::string(problem) + "\n");
  };
  const Expanded expanded = expand(argc, argv);
  if (!expanded.problem.empty()) return fail(expanded.problem);

  CLI::App app{"", std::string(program)};
  // Removes CLI11's built-in help flag, so that --help is an ordinary option of the table and does
  // not end the parse.
  app.set_help_flag();
  // Arguments that CLI11 cannot place are kept for remaining() instead of raising its own error.
  app.allow_extras();
  // Each option of the table, as CLI11 takes it. The habits of ss, netstat
  // and lsof (-a, -n, -p, -o, -b) are flags that nothing reads.
  std::array<Given, optionTable.size()> given;
  // Entry i of `given` belongs to entry i of optionTable, which is why optionAt can index both.
  // CLI11 keeps references to these members and writes through them during the parse, so the array
  // must stay where it is until then.
  for (std::size_t i = 0; i < optionTable.size(); ++i) {
    const OptionSpec& o = optionTable[i];
    std::string names;
    // The braces make a string of these two characters; parentheses would mean a count and a
    // character.
    if (o.letter != 0) names = std::string{'-', o.letter};
    if (!o.name.empty()) names += (names.empty() ? "--" : ",--") + std::string(o.name);
    Given& g = given[i];
    switch (o.takes) {
      // Without disable_flag_override CLI11 would take "--json=false" as a value for the flag;
      // with it, the parse throws an ArgumentMismatch.
      case Takes::nothing: g.option = app.add_flag(names, g.flag)->disable_flag_override(); break;
      // Each occurrence takes exactly one value. By default a vector option would go on collecting
      // the arguments that follow it.
      case Takes::each: g.option = app.add_option(names, g.values)->allow_extra_args(false); break;
      case Takes::once: g.option = app.add_option(names, g.value)->allow_extra_args(false); break;
      // Alone one second; a value after "=", where expand put it.
      case Takes::optional: g.option = app.add_flag(names + "{1}", g.value); break;
    }
  }
  Options& options = parsed.options;
  Filter& filter = options.filter;

  // CLI11 skips the first entry as the program's name. The pointers lead into the strings of
  // `expanded`, which must outlive the parse.
  std::vector<const char*> args{argv[0]};
  for (const auto& arg : expanded.args) args.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ArgumentMismatch& e) {
    // ArgumentMismatch derives from ParseError, so its handler has to come first to be reached.
    return fail(mismatchProblem(e.what()));
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  if (const std::vector<std::string> extras = app.remaining(); !extras.empty())
    return fail("unexpected argument '" + extras.front() + "'");

  // The words: an ss filter expression, and Windows netstat's interval last.
  std::vector<std::string> tokens = expressionTokens(expanded.words);
  std::optional<std::string> interval;
  // A number at the end is the interval unless the token before it takes a value, in which case it
  // stays part of the expression. The test of the size comes first because a lone token has none
  // before it.
  if (!tokens.empty() && tokens.back().find_first_not_of("0123456789") == std::string::npos &&
      (tokens.size() == 1 || !takesValue(tokens[tokens.size() - 2]))) {
    interval = tokens.back();
    // Taken off before parsing, since the number is no part of the filter expression.
    tokens.pop_back();
  }
  if (std::string problem = parseExpression(tokens, system, filter.expression); !problem.empty()) {
    // lsof's -i takes an address: "-i :22", "-i tcp@10.0.0.1".
    const std::string_view first =
        expanded.words.empty() ? std::string_view() : std::string_view(expanded.words.front());
    // Looked at only once the expression has failed. As -i is a flag here, the address after it
    // was set apart as the first word, and a ":" or "@" in it shows that lsof's meaning was
    // wanted.
    if (given[optionAt("info")].flag && first.find_first_of(":@") != std::string_view::npos)
      return fail(
          "-i is ss's here, the numbers; lsof's -i :PORT is --port PORT, -i ADDR is "
          "--local or --remote");
    return fail(problem);
  }

  // False means that the error is already recorded in `parsed`. `exclude` tells which of the two
  // options the texts belong to.
  const auto stateValues = [&](const std::vector<std::string>& texts, bool exclude,
                               std::string_view option) -> bool {
    for (const auto& text : texts) {
      // "--state !listen" adds to the excluded states. Under --exclude-state the "!" is not
      // removed, so parseStates finds no such name and the value is refused.
      const bool negated = !exclude && text.starts_with("!");
      const std::string_view name = negated ? std::string_view(text).substr(1) : text;
      const auto set = parseStates(name);
      if (!set) {
        fail(std::string(option) + ": " +
             notAStateProblem(negated ? name : std::string_view(text)));
        return false;
      }
      (exclude || negated ? filter.excludedStates : filter.states).add(*set);
    }
    return true;
  };
  // The || stops at the first failure, so a second list cannot overwrite the problem already
  // reported.
  if (!stateValues(given[optionAt("state")].values, false, "--state") ||
      !stateValues(given[optionAt("exclude-state")].values, true, "--exclude-state")) {
    return parsed;
  }
  const auto sides = [&](const std::vector<std::string>& texts, std::vector<AddressMatch>& into,
                         std::string_view option) -> bool {
    for (const auto& text : texts) {
      // Only --remote gives "*:*" the meaning of no peer; under --local the same text reaches
      // parseSide unmarked.
      AddressMatch match;
      // The table's peer of an endpoint without one.
      match.noPeer = option == "--remote" && text == "*:*";
      if (std::string problem = parseSide(text, system, match); !problem.empty()) {
        fail(std::string(option) + ": " + problem);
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
      if (std::string problem = parsePort(text, system, port); !problem.empty()) {
        fail(std::string(option) + ": " + problem);
        return false;
      }
      into.push_back(port);
    }
    return true;
  };
  // The three options fill separate lists: a port on either side, the own port and the peer's
  // port.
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
  filter.namesFoldCase = system.namesFoldCase;
  for (const auto& user : given[optionAt("user")].values) {
    if (user.empty()) return fail("--user: the user is empty");
    // Without a lookup the text is kept as typed. With one, a single user may yield several texts,
    // all of which are added; a user that yields none is refused, since the filter could match
    // nothing.
    if (!system.userTexts) {
      filter.users.push_back(user);
      continue;
    }
    const std::vector<std::string> texts = system.userTexts(user);
    if (texts.empty()) return fail("--user: '" + user + "' names no user here");
    filter.users.insert(filter.users.end(), texts.begin(), texts.end());
  }
  // Windows netstat's -p PROTOCOL: TCP and UDP over IPv4, and over IPv6.
  for (const std::string& choice : expanded.choices) {
    // expand has lowered the choice already. "tcpv6" gives TCP and IPv6, "udp" gives UDP and IPv4.
    // Whatever does not begin with "tcp" counts as UDP, which relies on the table offering no
    // other protocols as choices.
    const std::uint8_t protocol = choice.starts_with("tcp") ? TCP : UDP;
    const std::uint8_t ipVersion = choice.ends_with("v6") ? IPv6 : IPv4;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      if (snapshotTables[t].protocol == protocol && snapshotTables[t].ipVersion == ipVersion)
        filter.tables.push_back(t);
    }
  }
  const auto flag = [&given](std::size_t at) { return given[at].flag; };
  const bool tcp = flag(optionAt("tcp")), udp = flag(optionAt("udp")),
             ipv4 = flag(optionAt("ipv4")), ipv6 = flag(optionAt("ipv6"));
  const bool summary = flag(optionAt("summary")), json = flag(optionAt("json")),
             prometheus = flag(optionAt("prometheus"));
  // Naming neither protocol leaves the filter's defaults. Naming one switches the other off: -t
  // sets tcp true and udp false, -tu sets both true. The same holds for the IP versions below.
  if (tcp || udp) filter.tcp = tcp, filter.udp = udp;
  if (ipv4 || ipv6) filter.ipv4 = ipv4, filter.ipv6 = ipv6;
  filter.listening = flag(optionAt("listening"));
  options.extended = flag(optionAt("extended"));
  options.commandLine = flag(optionAt("cmdline"));
  options.info = flag(optionAt("info"));
  options.collectStatistics = flag(optionAt("collect-statistics"));
  options.header = !flag(optionAt("no-header"));
  options.byProcess = flag(optionAt("by-process"));
  if (json) options.format = Format::json;
  if (summary) options.mode = Mode::summary;
  // Tells an absent option (nullopt) from one given with an empty value, which the checks on paths
  // below need.
  const auto text = [&given](std::size_t at) -> std::optional<std::string> {
    const Given& g = given[at];
    return g.given() ? std::optional(g.value) : std::nullopt;
  };
  // Initialised by position, so the order here has to follow the order of the members of
  // WatchTexts.
  WatchTexts watchTexts{text(optionAt("watch")),
                        text(optionAt("count")),
                        text(optionAt("color")),
                        text(optionAt("keep")),
                        text(optionAt("sort")),
                        flag(optionAt("events")),
                        summary};
  if (interval) {
    std::uint64_t seconds = 0;
    if (watchTexts.seconds)
      return fail("an interval ('" + *interval + "') and --watch are both given: one of them");
    // Zero is refused separately, because parseDecimal is given only the upper limit.
    if (!parseDecimal(*interval, static_cast<std::uint64_t>(Watch::maxSeconds), seconds) ||
        seconds == 0)
      return fail("the interval '" + *interval + "' is not a number of seconds (1 to 86400)");
    // netstat's refreshes are lines, on a terminal too.
    watchTexts.seconds = interval;
    watchTexts.events = true;
  }
  // Read after the interval has been copied into watchTexts.seconds, so that a trailing number
  // counts as watching just as --watch does.
  const bool watching = watchTexts.seconds.has_value();
  if (const std::string problem = parseWatchOptions(watchTexts, options); !problem.empty())
    return fail(problem);
  // Replaces Mode::summary when both are asked for; that a summary is watched reaches
  // parseWatchOptions through watchTexts.
  if (watching) options.mode = Mode::watch;
  // A sort by a number shows the numbers too.
  if (isNumberColumn(options.sort.column)) options.info = true;
  if (options.byProcess && !summary) return fail("--by-process goes with --summary");
  if (summary && (options.extended || options.commandLine))
    return fail("-e and --cmdline do not go with --summary, which counts endpoints");
  const std::optional<std::string> file = text(optionAt("prometheus-file")),
                                   listen = text(optionAt("listen")),
                                   maxSeries = text(optionAt("max-series"));
  const bool toFile = file.has_value(), serve = listen.has_value();
  // Adds the three flags as 0 or 1: 0 means no exposition, 1 exactly one, and more than 1 a
  // conflict.
  const int exposition = prometheus + toFile + serve;
  if (exposition > 1 || (exposition == 1 && (json || summary)))
    return fail(
        "--prometheus, --prometheus-file and --listen go alone, without --json or --summary");
  if (exposition == 1 && watching)
    return fail("--prometheus, --prometheus-file and --listen do not go with --watch");
  if (exposition == 1 && (options.extended || options.commandLine))
    return fail("-e and --cmdline do not go with --prometheus, --prometheus-file or --listen");
  // Asks for the flag itself and not options.info, which a sort by a number may have set. Such a
  // sort with an exposition gets a warning further down, not this refusal.
  if (exposition == 1 && flag(optionAt("info")))
    return fail(
        "-i does not go with --prometheus, --prometheus-file or --listen, whose metrics "
        "hold the numbers they have");
  // options.info is meant here, so a sort by a number is enough to allow --collect-statistics.
  if (options.collectStatistics && !options.info && exposition == 0)
    return fail("--collect-statistics goes with -i or an exposition, which show the numbers");
  if (maxSeries && exposition == 0)
    return fail("option '--max-series' needs --prometheus, --prometheus-file or --listen");
  if (toFile) options.prometheusFile = *file;
  if (toFile && options.prometheusFile.empty()) return fail("--prometheus-file: the path is empty");
  if (serve && !parseListen(*listen, options.listen))
    return fail("--listen: '" + *listen + "' is not ADDRESS:PORT, [IPv6 ADDRESS]:PORT or PORT");
  if (maxSeries && !parseNumber<std::size_t>(*maxSeries, std::numeric_limits<std::size_t>::max(),
                                             options.maxSeries)) {
    return fail("--max-series: '" + *maxSeries + "' is not a number of series");
  }
  const std::optional<std::string> webConfig = text(optionAt("web-config")),
                                   maxRequests = text(optionAt("max-requests"));
  if ((webConfig || maxRequests) && !serve)
    return fail("--web-config and --max-requests go with --listen");
  if (webConfig) options.webConfig = *webConfig;
  if (webConfig && options.webConfig.empty()) return fail("--web-config: the path is empty");
  if (maxRequests &&
      !parseNumber<std::size_t>(*maxRequests, std::numeric_limits<std::size_t>::max(),
                                options.maxRequests)) {
    return fail("--max-requests: '" + *maxRequests + "' is not a number of requests");
  }
  const std::optional<std::string> netns = text(optionAt("net"));
  options.allNamespaces = flag(optionAt("all-namespaces"));
  if (netns && options.allNamespaces)
    return fail("-N and --all-namespaces do not go together: one namespace, or every one");
  if (options.allNamespaces && watching && summary)
    return fail(
        "--all-namespaces does not go with --watch --summary yet; -N NAME watches one namespace's "
        "counts");
  if (options.allNamespaces && system.oneNamespace)
    warn(
        "--all-namespaces: the system has one table for the whole machine, listed as one "
        "namespace, machine");
  // Looked up after the other refusals, so that no namespace is searched for on behalf of a
  // command line that is refused anyway.
  if (netns) {
    if (!system.findNamespace) return fail("-N: network namespaces cannot be named here");
    FoundNetworkNamespace found = system.findNamespace(*netns);
    if (found.err) return fail("-N: " + std::string(found.err.text()));
    options.netns = std::move(found.ns);
  }
  // The checks above let at most one of these three through, and none of them together with
  // --summary or a watch, so no assignment here replaces another mode that was asked for.
  if (prometheus) options.mode = Mode::prometheus;
  if (toFile) options.mode = Mode::prometheusFile;
  if (serve) options.mode = Mode::listen;
  // Harmless, but the user may expect something of them.
  if (!options.header && (json || exposition == 1))
    warn(std::string("-H changes nothing with ") + (json ? "--json" : "the exposition"));
  // With an interval it was the code above that set `events`, not the user, so there is nothing to
  // warn about.
  if (json && watching && watchTexts.events && !interval)
    warn("--events changes nothing with --json");
  // The view's own options, where change lines or JSON take its place.
  if (watching && (json || watchTexts.events)) {
    const std::string_view lines = json       ? "--json"
                                   : interval ? "an interval, which writes change lines"
                                              : "--events";
    // The first element names std::pair so that the list's type can be deduced; the other two are
    // then converted to it.
    for (const auto& [asked, name] : {std::pair(watchTexts.sort.has_value(), "--sort"),
                                      {watchTexts.keep.has_value(), "--keep"},
                                      {watchTexts.color.has_value(), "--color"}}) {
      if (asked) warn(std::string(name) + " changes nothing with " + std::string(lines));
    }
  }
  if (watchTexts.sort && exposition == 1) warn("--sort changes nothing with the exposition");
  if (options.collectStatistics && !system.statisticsPerConnection)
    warn(
        "--collect-statistics changes nothing here: the system collects every connection's "
        "numbers anyway");
  if (options.info && watching && summary)
    warn("-i changes nothing with --watch --summary, whose counts have no bytes");
  // Help wins when both are given. The options stay filled in either way; only the action changes.
  if (flag(optionAt("help")))
    parsed.action = Action::help;
  else if (flag(optionAt("version")))
    parsed.action = Action::version;
  return parsed;
}

// Tells whether the owners' details are needed at all: to be shown in a list or a watch, to sort
// by, or to filter by. JSON counts as showing them even without -e or --cmdline, but not in a
// summary.
bool looksUpOwnerDetails(const Options& options) noexcept {
  const bool shown = (options.mode == Mode::list || options.mode == Mode::watch) &&
                     (options.extended || options.commandLine || options.format == Format::json);
  const bool sorted =
      options.sort.column == SortColumn::user || options.sort.column == SortColumn::command;
  return shown || sorted || options.filter.needsOwnerDetails();
}

namespace {

// One option's lines of --help: its forms, then its help from column 24,
// wrapped before column 79.
void appendHelp(std::string& out, const OptionSpec& o) {
  constexpr std::size_t column = 24, width = 78;
  std::string line = "  ";
  // An option without a letter gets blanks of the same width: "  -t, --" and "      --" are both 8
  // characters, so the long names line up.
  line += o.letter != 0 ? std::string{'-', o.letter} : std::string("  ");
  if (!o.name.empty()) {
    line += o.letter != 0 ? ", --" : "  --";
    line += o.name;
  }
  if (o.takes == Takes::optional) {
    line += " [" + std::string(o.value) + "]";
  } else if (!o.value.empty()) {
    line += " " + std::string(o.value);
  }
  line += "  ";
  // Only ever lengthens the line. Forms that reach past the column push their help to the right,
  // where a plain resize would cut them off.
  if (line.size() < column) line.resize(column, ' ');
  bool first = true;
  for (std::string_view help = o.help; !help.empty();) {
    const auto blank = help.find(' ');
    const std::string_view word = help.substr(0, blank);
    help = blank == std::string_view::npos ? std::string_view() : help.substr(blank + 1);
    // The added 1 is the blank before the word, so a line may fill all 78 characters. `first` lets
    // a word too long for any line stand alone instead of leaving an empty line before it.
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
  std::string text = R"(Usage: iphelper-stat [OPTION]... [FILTER] [INTERVAL]
The machine's TCP and UDP endpoints, IPv4 and IPv6, with their state and
owning process: a table, or JSON with --json.

)";
  // Groups appear in the order of optionGroups, and the options of a group in the order of the
  // table. An option whose group is not listed there would not appear in the help.
  for (const OptionGroup group : optionGroups) {
    for (const OptionSpec& o : optionTable)
      if (o.group == group) appendHelp(text, o);
  }
  return text + R"(
Short options combine in any order (-tulpn); long ones may be shortened
while they name one option (--list), but for the four of the exposition;
-- ends them. Repeats of one option match any of their values; different
options hold together. Addresses and ports are shown as numbers; no name is
ever resolved over the network. Every filter applies to the exposition too.
Each address the table shows is taken back by --local and --remote
('[fe80::1%eth0]:22'; '*:*' for no peer).

FILTER is an ss filter expression, read as ss reads it: state NAME and
exclude NAME first, then src and dst ADDR[/PREFIX][:PORT], sport and dport
with =, !=, <, <=, >, >= (or eq, neq, lt, le, gt, ge) and a PORT (:22, or a
service's name), joined by and, or and not, grouped by ( and ), and and or
read left to right as ss does. Quote it for the shell:
  iphelper-stat -t state established '( dport = :22 or sport = :22 )'
A side without peer is 0.0.0.0:0 or [::]:0 there, and a UDP endpoint is
established with a peer, closed without. INTERVAL, as Windows netstat's
(netstat -ano 5), is --watch INTERVAL with change lines.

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
