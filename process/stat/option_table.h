/*
 * Holds the command's options as data: one constexpr table in which each entry tells how an option
 * is spelled, what value it takes and what --help says of it. Entries name only the fields that
 * differ from OptionSpec's defaults, so an entry with a letter, a name and a help text is a plain
 * flag among the filters. The order counts twice: optionTable's decides how the candidates for a
 * shortened name are told, and optionGroups' how --help is laid out. All of it is fixed at compile
 * time, and the texts are views of string literals.
 */
#pragma once

// Internal to iphelper-stat, reachable by its tests: the one list of its
// options. The parser and --help are made from it; a test holds the manual
// page's synopsis and the bash completion to it.

#include <array>
#include <string_view>

namespace iphelper::stat {

// What an option takes after it.
enum class Takes {
  // The default, which is why the flags in the table don't mention `takes`. It holds for -p too,
  // although a word may follow that one: the words are listed in its `choices`, and anything else
  // after it is not its value.
  nothing,  // a flag
  // For the filters that name something to match, such as --state, --port and --pid. A repeated
  // option widens the choice instead of replacing it: --port 80 --port 443 asks for both ports.
  each,     // a value, every time it is given (a filter's values add up)
  // For settings that can have only one value at a time, such as --sort, --listen or --count,
  // where a second value could not be added to the first. --net is the one filter of this kind: a
  // run reads one named namespace, or all of them with --all-namespaces.
  once,     // a value, given once at most
  // Used by --watch alone. The next word counts only if it is a number, so that in "--watch -s"
  // the -s stays an option and the interval is the default of one second.
  optional  // a value after "=" or as the next word where that is a number
            // (--watch=0.5, --watch 2), none without
};

// Where --help and the manual page list an option.
enum class OptionGroup { filter, output, exposition, watch, habit, about };

// One option. An entry needs a letter or a name, and may have both: -o and -b have no long form,
// --json and --pid no short one. Entries are written with designated initializers, which C++ wants
// in the order of the fields here, so moving a field means reordering every entry that sets it
// along with its neighbours. A new field should get a default that suits the entries there
// already, since they will not mention it.
struct OptionSpec {
  // Case counts: -n is --numeric and -N is --net, -h is --help and -H is --no-header. Digits serve
  // as letters too ('4' and '6'), so "none" is the number 0 and not the character '0'. Each letter
  // stands in the table once, and a new entry has to keep it so.
  char letter = 0;             // the short form, 0 for none
  // May be shortened on the command line unless `whole` is set, so a new name can make an old
  // short form ambiguous. For example, --su means only --summary today, while --s fits summary,
  // sort, state and sport, told in that order.
  std::string_view name = {};  // the long form without "--", "" for none
  // Goes together with `value`: in the table, the entries that set one set the other as well. An
  // entry that takes a value but leaves this out would be a flag, and the word after it would no
  // longer belong to it.
  Takes takes = Takes::nothing;
  // Only a label for the reader; it checks nothing. Brackets in it mark a part that may be left
  // out, as in "[ADDRESS:]PORT", where the port alone will do.
  std::string_view value = {};  // the value's name in --help ("NAME"), "" for a flag
  // Decides only where the option is listed, not how it is parsed. Filters leave it at the
  // default, so an entry of another kind that forgets it lands among them. A group added to the
  // enum needs a place in optionGroups as well.
  OptionGroup group = OptionGroup::filter;
  // Long texts are written as adjacent literals that the compiler joins, so each piece but the
  // last ends with its own blank. Defaults told here are plain words, not tied to the code: the 40
  // of --max-requests repeats ServeSettings::maxRequests, and the two have to be changed together.
  std::string_view help = {};  // the option's line in --help, one paragraph
  // Keeps an option from being a candidate for a shortened name, so that adding it leaves the
  // short forms in use alone. --pro still means --processes although --prometheus begins the same
  // way, and --col means --color in spite of --collect-statistics. Besides the exposition's
  // options, --collect-statistics and --all-namespaces have it set. The price is that such an
  // option must be typed out: --prom is not taken for --prometheus.
  bool whole = false;          // taken only in full, never shortened
  // The words that a flag takes as its value where one follows it, in any
  // case (Windows netstat's -p tcp); blank-separated.
  std::string_view choices = {};
};

// The options in the order in which a shortened name's candidates are
// told. Those of the exposition are taken only in full: their names share
// prefixes with older options (--list stays --listening).
inline constexpr std::array optionTable = {
    OptionSpec{.letter = 't', .name = "tcp", .help = "TCP endpoints"},
    OptionSpec{.letter = 'u', .name = "udp", .help = "UDP endpoints (neither -t nor -u: both)"},
    OptionSpec{.letter = '4', .name = "ipv4", .help = "IPv4 endpoints"},
    OptionSpec{.letter = '6', .name = "ipv6", .help = "IPv6 endpoints (neither -4 nor -6: both)"},
    OptionSpec{.letter = 'l',
               .name = "listening",
               .help = "listening TCP endpoints and UDP endpoints without peer"},
    OptionSpec{.letter = 'a',
               .name = "all",
               .group = OptionGroup::habit,
               .help = "accepted: every endpoint is listed anyway"},
    OptionSpec{.letter = 'n',
               .name = "numeric",
               .group = OptionGroup::habit,
               .help = "accepted: addresses and ports are numbers anyway"},
    OptionSpec{.letter = 'p',
               .name = "processes",
               .group = OptionGroup::habit,
               .help =
                   "accepted: the owners are shown anyway; -p tcp, udp, tcpv6 or udpv6 (Windows "
                   "netstat's) lists that table alone",
               .choices = "tcp udp tcpv6 udpv6"},
    OptionSpec{.letter = 'o',
               .group = OptionGroup::habit,
               .help = "accepted: the owners are shown anyway"},
    OptionSpec{.letter = 'b',
               .group = OptionGroup::habit,
               .help = "accepted: the owners' names are shown anyway"},
    OptionSpec{.letter = 'e',
               .name = "extended",
               .group = OptionGroup::output,
               .help = "the User, Path and Command columns"},
    OptionSpec{.letter = 'i',
               .name = "info",
               .group = OptionGroup::output,
               .help = "each endpoint's numbers, as ss -i shows them: the Recv-Q and Send-Q "
                       "columns, then rtt, rttvar, cwnd, bytes_acked, bytes_received, segs_out, "
                       "segs_in, retrans, delivery_rate, busy, rwnd_limited and sndbuf_limited "
                       "(- where the system gives none); in JSON their keys; with --watch the "
                       "bytes per second in and out and the retransmissions of each refresh; "
                       "with -s the bytes"},
    OptionSpec{.name = "collect-statistics",
               .group = OptionGroup::output,
               .help = "Windows: switches the collection of the numbers of -i on for each "
                       "connection that has it off (as an administrator; it lasts as long as "
                       "the connection, beyond this command); Linux collects them anyway",
               .whole = true},
    OptionSpec{.name = "cmdline",
               .group = OptionGroup::output,
               .help = "the Command column: each owner's command line, as ps -o args shows it"},
    OptionSpec{
        .letter = 'H', .name = "no-header", .group = OptionGroup::output, .help = "no header row"},
    OptionSpec{.letter = 's',
               .name = "summary",
               .group = OptionGroup::output,
               .help = "counts by protocol, state and IP version"},
    OptionSpec{.name = "by-process",
               .group = OptionGroup::output,
               .help = "the summary's counts by owning process too"},
    OptionSpec{.name = "json",
               .group = OptionGroup::output,
               .help = "JSON: one object per endpoint, or the summary"},
    OptionSpec{.name = "sort",
               .takes = Takes::once,
               .value = "COLUMN",
               .group = OptionGroup::output,
               .help = "rows ordered by COLUMN: proto, local, peer, state, pid, process, user, "
                       "path, command, the numbers recv-q, send-q, bytes, retrans (with -i), and "
                       "in the --watch view dir, age and the bytes per second in, out and rate "
                       "(both); -COLUMN from the largest (--sort -rate: the busiest first)"},
    OptionSpec{.name = "state",
               .takes = Takes::each,
               .value = "NAME",
               .help = "TCP endpoints in state NAME: LISTEN, ESTABLISHED, TIME_WAIT, ... as ss, "
                       "netstat or PowerShell spell them, any case; a group: all, connected, "
                       "synchronized, bucket, big; '!NAME' (quoted) leaves NAME out"},
    OptionSpec{.name = "exclude-state",
               .takes = Takes::each,
               .value = "NAME",
               .help = "leaves the endpoints in state NAME out"},
    OptionSpec{.name = "local",
               .takes = Takes::each,
               .value = "ADDR[:PORT]",
               .help = "the local side: an address, a prefix (10.0.0.0/8, fe80::/10), "
                       "[IPv6]:PORT, a scope ([fe80::1%eth0]:22), or :PORT alone: any address "
                       "the table shows"},
    OptionSpec{.name = "remote",
               .takes = Takes::each,
               .value = "ADDR[:PORT]",
               .help = "the same for the peer; '*:*' for none"},
    OptionSpec{.name = "port",
               .takes = Takes::each,
               .value = "N",
               .help = "the local or the peer's port N (:N, or a service's name, too)"},
    OptionSpec{.name = "sport", .takes = Takes::each, .value = "N", .help = "the local port N"},
    OptionSpec{.name = "dport", .takes = Takes::each, .value = "N", .help = "the peer's port N"},
    OptionSpec{.name = "pid", .takes = Takes::each, .value = "N", .help = "endpoints of process N"},
    OptionSpec{.name = "name",
               .takes = Takes::each,
               .value = "NAME",
               .help = "endpoints of programs named NAME (a glob: *, ?, []), by the kernel's "
                       "15-byte name or the executable's whole one"},
    OptionSpec{.name = "user",
               .takes = Takes::each,
               .value = "USER",
               .help = "endpoints of processes run by USER, a name or a number (Windows: a "
                       "security id, S-1-5-18)"},
    OptionSpec{.letter = 'N',
               .name = "net",
               .takes = Takes::once,
               .value = "NETNS",
               .help = "the endpoints of network namespace NETNS instead of this one's, as ss -N "
                       "takes it: a name of ip netns, a namespace file's path (a '/' in it) or a "
                       "process's pid (its namespace)"},
    OptionSpec{.name = "all-namespaces",
               .help = "every network namespace's endpoints in one table, with the Netns (its "
                       "name, else its inode) and Unit (the owner's systemd unit or container) "
                       "columns; with -s the counts by namespace, with --watch each namespace's "
                       "endpoints apart, in an exposition the netns and unit labels",
               .whole = true},
    OptionSpec{.letter = 'h', .name = "help", .group = OptionGroup::about, .help = "this text"},
    OptionSpec{.name = "version", .group = OptionGroup::about, .help = "the version"},
    OptionSpec{.name = "prometheus",
               .group = OptionGroup::exposition,
               .help = "Prometheus' text exposition format instead",
               .whole = true},
    OptionSpec{.name = "prometheus-file",
               .takes = Takes::once,
               .value = "PATH",
               .group = OptionGroup::exposition,
               .help = "the exposition written to PATH, whole (through a new file beside it), "
                       "for node_exporter's textfile collector",
               .whole = true},
    OptionSpec{.name = "listen",
               .takes = Takes::once,
               .value = "[ADDRESS:]PORT",
               .group = OptionGroup::exposition,
               .help = "serve the exposition on http://ADDRESS:PORT/metrics (127.0.0.1 unless "
                       "given; [::1]:PORT for IPv6); scrapes that come together share one "
                       "table read",
               .whole = true},
    OptionSpec{.name = "web-config",
               .takes = Takes::once,
               .value = "FILE",
               .group = OptionGroup::exposition,
               .help = "with --listen: TLS and users with bcrypt hashes, in the YAML of "
                       "Prometheus' exporters (node_exporter's --web.config.file)",
               .whole = true},
    OptionSpec{.name = "max-requests",
               .takes = Takes::once,
               .value = "N",
               .group = OptionGroup::exposition,
               .help = "with --listen: at most N scrapes at once, the rest answered 503 "
                       "(default 40; 0: no bound)",
               .whole = true},
    OptionSpec{.name = "max-series",
               .takes = Takes::once,
               .value = "N",
               .group = OptionGroup::exposition,
               .help = "with an exposition: at most N series of connections, listeners, their "
                       "queues, connections by listening port and --listen's counters by "
                       "program (default 10000; 0: no bound); iphelper_series_dropped counts the "
                       "rest",
               .whole = true},
    OptionSpec{.name = "watch",
               .takes = Takes::optional,
               .value = "SECS",
               .group = OptionGroup::watch,
               .help = "the endpoints again every SECS seconds (default 1, at least 0.1): on a "
                       "terminal the table redrawn in place, otherwise one line per change; with "
                       "-s the summary; q or Ctrl-C leaves"},
    OptionSpec{.name = "count",
               .takes = Takes::once,
               .value = "N",
               .group = OptionGroup::watch,
               .help = "with --watch: stop after N refreshes"},
    OptionSpec{.name = "events",
               .group = OptionGroup::watch,
               .help = "with --watch: change lines even on a terminal"},
    OptionSpec{.name = "keep",
               .takes = Takes::once,
               .value = "N",
               .group = OptionGroup::watch,
               .help = "with --watch: the view keeps a change marked, and a closed row shown, "
                       "for N refreshes (default 3)"},
    OptionSpec{.name = "color",
               .takes = Takes::once,
               .value = "WHEN",
               .group = OptionGroup::watch,
               .help = "with --watch: colour the terminal view auto (unless NO_COLOR is set), "
                       "always or never"},
};

// The groups in the order in which --help lists them.
inline constexpr std::array optionGroups = {OptionGroup::filter,     OptionGroup::output,
                                            OptionGroup::exposition, OptionGroup::watch,
                                            OptionGroup::habit,      OptionGroup::about};

}  // namespace iphelper::stat
