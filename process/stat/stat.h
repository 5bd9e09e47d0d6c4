#pragma once

// Internal to iphelper-stat, reachable by its tests: the options, the filter
// (a predicate on one endpoint), the endpoints as views of the module's
// entries with their owners, the summary, the output formats behind one sink,
// and the modes. Only the module's public interface is used; what the system
// knows besides (users, interface names) comes in through System.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <iphelper/iphelper.h>
#include <iphelper/namespaces.h>
#include <iphelper/owner.h>
#include <iphelper/snapshot.h>
#include <iphelper/statistics.h>

#include "platform/output.h"
#include "process/stat/text.h"

namespace iphelper::stat {

// What a run does. Each mode is one function of run.cpp: the listing, the
// summary, and the Prometheus exposition on standard output (--prometheus),
// in a file (--prometheus-file) or over HTTP (--listen), and --watch.
enum class Mode { list, summary, prometheus, prometheusFile, listen, watch };

// The bound on the series of the exposition's metrics that grow with the
// host's programs and ports (iphelper_connections, iphelper_listener_info,
// iphelper_listener_connections, the listeners' queues and a server's
// counters by program) together, unless --max-series gives
// another: room for a busy server's listeners and its programs' states, a few
// hundred KiB of exposition, and far below what a host could make of a
// million sockets.
inline constexpr std::size_t defaultMaxSeries = 10000;

// Where --listen serves: a numeric IPv4 or IPv6 address (without brackets,
// with "%" and a scope where it has one) and a port; 127.0.0.1 where only a
// port is given.
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// How the output is written. Each format is one Printer.
enum class Format { table, json };

// A set of TCP states by their numbers.
class StateSet {
 public:
  void add(TcpState state) noexcept { bits_ |= bit(state); }
  void add(StateSet other) noexcept { bits_ |= other.bits_; }
  void remove(StateSet other) noexcept { bits_ &= ~other.bits_; }
  [[nodiscard]] bool contains(TcpState state) const noexcept { return (bits_ & bit(state)) != 0; }
  [[nodiscard]] bool empty() const noexcept { return bits_ == 0; }
  friend bool operator==(StateSet, StateSet) = default;

 private:
  static std::uint32_t bit(TcpState state) noexcept {
    const auto n = static_cast<std::uint32_t>(state);
    return n < 32 ? std::uint32_t{1} << n : 0;
  }
  std::uint32_t bits_ = 0;
};

// One side's condition of --local, --remote or an expression's src and dst:
// an address or a prefix of one (none: any address), a scope (none: any) and
// a port (none: any port). An IPv4 address or prefix matches IPv4-mapped IPv6
// addresses too.
struct AddressMatch {
  ipAddress address;                     // empty: any address
  unsigned prefixLength = 0;             // the leading bits of `address` that must match
  std::optional<std::uint32_t> scopeId;  // "[fe80::1%eth0]", "%7": the IPv6 scope id
  std::optional<std::uint16_t> port;
  bool noPeer = false;  // --remote '*:*', the table's text for no peer

  [[nodiscard]] bool matches(const ipAddress& ip, std::uint16_t ipPort,
                             std::uint32_t ipScopeId) const noexcept;
};

// An ss filter expression, read as ss reads the words after its options: a
// state filter first (state NAME, exclude NAME, each in turn on the set), then
// conditions on the sides (src, dst ADDR[/PREFIX][:PORT]; sport, dport OP
// PORT) joined by and, or and not and grouped by parentheses. And and or are
// taken left to right, without precedence, as ss takes them. As for ss, a
// side without peer is the family's any-address with port 0, a UDP endpoint
// is ESTABLISHED with a peer and CLOSED without.
struct Expression {
  enum class Kind : std::uint8_t { src, dst, sport, dport, negation, conjunction, disjunction };
  enum class Comparison : std::uint8_t {
    equal,
    unequal,
    less,
    lessOrEqual,
    greater,
    greaterOrEqual
  };
  struct Node {
    Kind kind = Kind::src;
    AddressMatch address;  // src, dst
    Comparison comparison = Comparison::equal;
    std::optional<std::uint16_t> port;  // sport, dport; none: any port ("*")
    std::size_t left = 0, right = 0;    // the operands' nodes: negation's left alone
  };
  std::optional<StateSet> states;  // none: any state
  std::vector<Node> nodes;         // the root last; none: no condition

  [[nodiscard]] bool empty() const noexcept { return !states && nodes.empty(); }
  [[nodiscard]] bool matches(const connectionEntry& entry) const noexcept;
};

// The owner of an endpoint as the command shows it; empty texts where unknown.
struct OwnerInfo {
  std::string name, path, user;
  std::string commandLine = {};  // as ps -o args shows it
};

// One endpoint: a view of a module entry, its owner where known and its
// numbers where they were read. The entry, the owner and the numbers belong
// to whoever made the view.
struct Endpoint {
  const connectionEntry* entry = nullptr;
  const OwnerInfo* owner = nullptr;                  // none where the owner is unknown
  const ConnectionStatistics* statistics = nullptr;  // none where read without them
  // The network namespace it was read in, and its owner's service, with
  // -N and --all-namespaces; none otherwise (and the service where unknown).
  const NetworkNamespace* netns = nullptr;
  const Service* service = nullptr;

  // IPv6 for the 16-byte addresses of the IPv6 tables, else IPv4.
  [[nodiscard]] std::uint8_t ipVersion() const noexcept {
    return entry->LocalIP().size() == 16 ? IPv6 : IPv4;
  }
  // An endpoint with a remote address that is not listening.
  [[nodiscard]] bool hasPeer() const noexcept {
    return entry->State() != TcpState::Listen && entry->RemoteIP().size() != 0;
  }
  // The listener rule of every output and of -l: a TCP endpoint in LISTEN,
  // or a UDP endpoint without a peer (a connected UDP socket is a
  // connection).
  [[nodiscard]] bool listening() const noexcept {
    return entry->Protocol() == TCP ? entry->State() == TcpState::Listen : !hasPeer();
  }
};

// Which endpoints to show. Each list that is not empty keeps the endpoints
// that match any of its values; all the conditions hold together.
struct Filter {
  bool tcp = true, udp = true;                // -t, -u: both when neither is given
  bool ipv4 = true, ipv6 = true;              // -4, -6: both when neither is given
  bool listening = false;                     // -l: Endpoint::listening
  StateSet states;                            // --state: TCP endpoints in these states
  StateSet excludedStates;                    // --exclude-state, --state '!NAME'
  std::vector<AddressMatch> local, remote;    // --local, --remote
  std::vector<std::uint16_t> ports;           // --port: the local or the peer port
  std::vector<std::uint16_t> sports, dports;  // --sport, --dport: the local, the peer port
  std::vector<std::uint32_t> pids;            // --pid: the owning process
  std::vector<std::string> names;             // --name: the owner's name, exact or a glob
  bool namesFoldCase = false;                 // --name in any case (Windows' names)
  std::vector<std::string> users;             // --user: each text its owners' user shows as
  std::vector<std::size_t> tables;            // -p tcp...: these of snapshotTables alone
  Expression expression;                      // the ss filter expression after the options

  // True where the tables of `protocol` over `ipVersion` may hold a match.
  [[nodiscard]] bool wantsTable(std::uint8_t protocol, std::uint8_t ipVersion) const noexcept;
  // Every condition but the owner's.
  [[nodiscard]] bool matchesEntry(const connectionEntry& entry) const noexcept;
  // Every condition.
  [[nodiscard]] bool matches(const Endpoint& endpoint) const noexcept;
  // The owners' users and command lines are needed to match (--user, --name).
  [[nodiscard]] bool needsOwnerDetails() const noexcept { return !users.empty() || !names.empty(); }
};

// When to colour the terminal view of --watch.
enum class Color { automatic, always, never };

// --watch[=SECONDS] and the options that go with it.
struct Watch {
  double seconds = 1;              // between refreshes, at least minSeconds
  std::uint64_t count = 0;         // --count: refreshes before stopping; 0 for no end
  bool events = false;             // --events: change lines even on a terminal
  Color color = Color::automatic;  // --color
  std::size_t keep = 3;            // --keep: refreshes that a change stays marked in the view
  bool summary = false;            // -s: the summary, live
  static constexpr double minSeconds = 0.1, maxSeconds = 86400;
};

// The column that rows are ordered by (--sort, and the view's keys), and
// whether from the largest; none: the tables' order.
enum class SortColumn : std::uint8_t {
  none,
  proto,
  local,
  peer,
  state,
  direction,
  age,
  pid,
  process,
  user,
  path,
  command,
  // The numbers (-i): the queues, the bytes acknowledged and received
  // together, the retransmitted segments (in the view, of the last
  // refresh), and in the view the bytes per second in, out and both.
  receiveQueue,
  sendQueue,
  bytes,
  retransmissions,
  rateIn,
  rateOut,
  rate
};
struct SortKey {
  SortColumn column = SortColumn::none;
  bool descending = false;
};

// What to do and how to write it.
struct Options {
  Mode mode = Mode::list;
  Format format = Format::table;
  Filter filter;
  bool header = true;        // -H, --no-header: false
  bool extended = false;     // -e: the User, Path and Command columns
  bool commandLine = false;  // --cmdline: the Command column
  // -i: each endpoint's numbers (the Recv-Q and Send-Q columns and the rest,
  // JSON's keys, the watch's rates, the summary's bytes); also taken by a
  // --sort of a number.
  bool info = false;
  // --collect-statistics: the collection of each connection's numbers
  // switched on where the system collects them only when asked (Windows).
  bool collectStatistics = false;
  bool byProcess = false;  // --by-process: the summary per owning process
  // The exposition's bound on endpoint series (--max-series; 0: none).
  std::size_t maxSeries = defaultMaxSeries;
  std::string prometheusFile;    // --prometheus-file
  ListenAddress listen;          // --listen
  std::string webConfig;         // --web-config: TLS and users for --listen
  std::size_t maxRequests = 40;  // --max-requests: scrapes at once under --listen; 0: no bound
  Watch watch;                   // --watch and its options
  SortKey sort;                  // --sort
  // -N NAME|PATH|PID: that namespace's tables instead of the caller's, as
  // the command line found it.
  std::optional<NetworkNamespace> netns;
  // --all-namespaces: every namespace's tables, with the Netns and Unit
  // columns (and JSON's keys of them), the summary's counts by namespace.
  bool allNamespaces = false;
  // -N or --all-namespaces: the tables are read namespace by namespace.
  [[nodiscard]] bool byNamespace() const noexcept { return netns || allNamespaces; }
};

// What the command line asks for.
enum class Action { run, help, version, usageError };

struct ParsedOptions {
  Action action = Action::run;
  Options options;
  std::string error;                  // for usageError: one line for standard error, "\n" included
  std::vector<std::string> warnings;  // lines for standard error, each with its "\n"
};

// Parses the command line (argv[0] is the program) with no names of the
// system known: see the overload with a System below.
[[nodiscard]] ParsedOptions parseOptions(int argc, const char* const* argv);

// The TCP states that a --state value names: one state in any of the
// spellings of ss, netstat and PowerShell, in any case, or a group of ss's
// (all, connected, synchronized, bucket, big). None for any other text.
[[nodiscard]] std::optional<StateSet> parseStates(std::string_view text);

// The texts of --help and --version, each ending with "\n".
[[nodiscard]] std::string helpText();
[[nodiscard]] std::string versionText();
// The line of --version on how the system's library has read (the kernel
// iterators' state and the calls by way, IPHelper::WaysTaken); empty where
// the library keeps no such record.
[[nodiscard]] std::string waysText(const Ways& ways);

// What the command asks of the system besides the module: the owner of a
// pid (or of many at once, where `owners` is set, as `owner` of each), the
// user that runs a process, an interface's name. The user and the interface
// name are "" where none is found; any of them may be empty.
struct System {
  std::function<Owner(std::uint32_t pid)> owner;
  std::function<std::vector<Owner>(std::span<const std::uint32_t> pids)> owners;
  std::function<std::string(std::uint32_t pid)> user;
  std::function<std::string(std::uint32_t index)> interfaceName;
  // A process's command line as ps -o args shows it; "" where unknown.
  std::function<std::string(std::uint32_t pid)> commandLine;
  // The names that a command line may give: an interface's index, a
  // service's port (from the local services file), the texts that a user's
  // processes show as their user (none: no such user).
  std::function<std::optional<std::uint32_t>(std::string_view name)> interfaceIndex;
  std::function<std::optional<std::uint16_t>(std::string_view name)> servicePort;
  std::function<std::vector<std::string>(std::string_view user)> userTexts;
  // Why some owners cannot be seen (other users' processes, unprivileged),
  // as a line for standard error; "" where every owner can be.
  std::function<std::string()> hiddenOwners;
  bool namesFoldCase = false;  // programs' names are the same in any case (Windows)
  // The network namespaces: the one that -N names (none: -N is refused),
  // every one (--all-namespaces), and the services of processes (none:
  // unknown).
  std::function<FoundNetworkNamespace(std::string_view what)> findNamespace;
  std::function<NetworkNamespaces()> listNamespaces;
  std::function<std::vector<Service>(std::span<const std::uint32_t> pids)> services;
  // The system has one table for the whole machine, which listNamespaces
  // gives as one namespace (Windows).
  bool oneNamespace = false;
  // Each connection's numbers come from calls of their own, and only where
  // their collection was switched on (Windows; CollectStatistics): they cost
  // a read, and give nothing of listeners.
  bool statisticsPerConnection = false;
};

// Parses the command line (argv[0] is the program). Short flags combine in
// any order; a long option may be shortened while it names one option; the
// words that are no option are an ss filter expression, or Windows
// netstat's interval. An unknown option or word, a missing or bad value
// gives usageError with a line that names it and points to --help. The names
// in values (interfaces, services, users) are looked up through `system`;
// where it has no look-up for a kind, such names are refused (users are then
// matched by their text).
[[nodiscard]] ParsedOptions parseOptions(int argc, const char* const* argv, const System& system);

// The owners' users and command lines are looked up: the outputs that show
// them (-e, --cmdline and JSON of the listing and the watch), the orders
// by them (--sort user, --sort command) and the filters that match them.
[[nodiscard]] bool looksUpOwnerDetails(const Options& options) noexcept;

// Known owners by pid; none where the look-up failed.
using OwnerRecords = std::unordered_map<std::int64_t, std::optional<OwnerInfo>>;

// Adds to `records` the owners of those of `pids` that it lacks, in one batch
// where the system offers one; with `users` false the user and the command
// line are not looked up. Pid 0 and pids beyond 32 bits are left out.
void lookUpOwners(const System& system, bool users, std::span<const std::int64_t> pids,
                  OwnerRecords& records);

// Owners, each pid looked up once for the object's lifetime. The records
// that `of` returns stay valid as long as the object.
class Owners {
 public:
  // With `users` false the user and the command line are not looked up.
  Owners(const System& system, bool users) : system_(system), users_(users) {}

  // Looks up the owners of those of `pids` not yet known, at once.
  void lookUp(std::span<const std::int64_t> pids) { lookUpOwners(system_, users_, pids, owners_); }

  // The owner of process `pid`; none, without a look-up, for pid 0 and pids
  // beyond 32 bits, and none where the look-up fails.
  [[nodiscard]] const OwnerInfo* of(std::int64_t pid);

 private:
  const System& system_;
  bool users_;
  OwnerRecords owners_;
};

// An endpoint's identity (what SameEndpoint compares) as the key of an
// unordered container.
struct IdentityHash {
  std::size_t operator()(const connectionEntry& e) const noexcept;
};
struct IdentityEqual {
  bool operator()(const connectionEntry& a, const connectionEntry& b) const noexcept {
    return SameEndpoint(a, b);
  }
};

// The index in snapshotTables of the table that holds `entry`.
[[nodiscard]] std::size_t tableOf(const connectionEntry& entry) noexcept;

// Calls `f` on each entry of `tables` in the order that every output lists
// them: the listeners (TCP's listening sockets, UDP's sockets without a
// peer), then the connections, each in the system's order.
template <class F>
void forEachEntry(const Tables& tables, F&& f) {
  for (const auto* list : {&tables.listeners, &tables.connections})
    for (const connectionEntry& entry : *list) f(entry);
}

// Which tables a read takes with each endpoint's numbers
// (GetTablesWithStatistics), and whether it switches their collection on
// where the system collects them only when asked (--collect-statistics).
struct NumbersWanted {
  bool tcp = false, udp = false;
  bool collect = false;
  [[nodiscard]] bool of(std::uint8_t protocol) const noexcept {
    return protocol == TCP ? tcp : udp;
  }
};

// The numbers that `options` show or need: every table's for -i (and a sort
// by a number), the TCP tables' for an exposition (the listeners' queues,
// and a server's bytes), but on a system that keeps none of listeners
// (System::statisticsPerConnection) for one run.
[[nodiscard]] NumbersWanted numbersWanted(const Options& options, const System& system) noexcept;

// The numbers of one table's endpoints as one read gave them: each list's
// in the order of the table's (listeners, connections); empty for a table
// read without them.
struct TableNumbers {
  std::vector<ConnectionStatistics> listeners, connections;
  Error err;                  // why some numbers that the system keeps are missing
  std::size_t collected = 0;  // connections whose collection the read switched on
  Error collectErr;           // why it could not, the first refusal
};
using SnapshotNumbers = std::array<TableNumbers, snapshotTables.size()>;

// Calls `f(entry, numbers)` on each entry of `tables` in forEachEntry's
// order, with its numbers where `numbers` has them, else null.
template <class F>
void forEachEntry(const Tables& tables, const TableNumbers& numbers, F&& f) {
  const auto each = [&f](const std::vector<connectionEntry>& entries,
                         const std::vector<ConnectionStatistics>& of) {
    const bool given = of.size() == entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) f(entries[i], given ? &of[i] : nullptr);
  };
  each(tables.listeners, numbers.listeners);
  each(tables.connections, numbers.connections);
}

// Seconds on a steady clock; a parameter, so that tests pass their own.
using Clock = std::function<double()>;

// The seconds that each table's read took, in the order of snapshotTables;
// none for a table not read or not timed.
using TableSeconds = std::array<std::optional<double>, snapshotTables.size()>;

// The tables that `filter` needs, read once each in the order of
// snapshotTables, connected UDP sockets with their peers; the others are
// left empty. A table that cannot be read is empty with its error; with
// `firstErrorEnds`, the tables after it are not read. Each read is timed
// on `clock` into `seconds` where both are given. The tables that `wanted`
// names are read with their numbers, into `numbers` (where given), in the
// same call; with `wanted.collect`, a TCP connection without numbers has
// their collection switched on (CollectStatistics) and its numbers read
// anew, until the system refuses.
[[nodiscard]] Snapshot readTables(const IPHelper& iph, const Filter& filter, bool firstErrorEnds,
                                  const Clock& clock = {}, TableSeconds* seconds = nullptr,
                                  const NumbersWanted& wanted = {},
                                  SnapshotNumbers* numbers = nullptr);

// The endpoints that a filter keeps, as views of the tables they were read
// from, which this object holds: it moves but does not copy.
struct Collected {
  Snapshot tables;
  SnapshotNumbers numbers;  // the endpoints' numbers point into it
  std::vector<Endpoint> endpoints;
  TableSeconds readSeconds;  // where collect was given a clock; kept with an error too
  Error err;
  // With -N and --all-namespaces: the namespaces read, each one's tables
  // and numbers (in place of `tables` and `numbers`, which stay empty), the
  // services of the owners, and a line for standard error of each
  // namespace that could not be read.
  std::vector<NetworkNamespace> namespaces;
  std::vector<NamespaceSnapshot> namespaceTables;
  std::vector<SnapshotNumbers> namespaceNumbers;
  std::unordered_map<std::int64_t, Service> services;
  std::vector<std::string> notes;

  Collected() = default;
  Collected(Collected&&) = default;
  Collected& operator=(Collected&&) = default;
  Collected(const Collected&) = delete;
  Collected& operator=(const Collected&) = delete;
};

// The endpoints of readTables that `filter` keeps, with their owners and
// the numbers that `wanted` asks for, in the tables' order and each
// table's (forEachEntry), each table's read timed on `clock` where it is
// given. With an error (of the first table that could not be read), no
// endpoints.
[[nodiscard]] Collected collect(const IPHelper& iph, const Filter& filter, Owners& owners,
                                const Clock& clock = {}, const NumbersWanted& wanted = {});

// What a read of namespaces gave: the namespaces, each one's tables and
// their numbers (in the namespaces' order); or the list's error.
struct NamespaceReads {
  std::vector<NetworkNamespace> namespaces;
  std::vector<NamespaceSnapshot> tables;
  std::vector<SnapshotNumbers> numbers;
  Error err;
};

// The tables that `options` need of their namespaces (-N's, or every one
// that system.listNamespaces gives), UDP with its peers, with the numbers
// that `wanted` asks for.
[[nodiscard]] NamespaceReads readNamespaces(const IPHelper& iph, const Options& options,
                                            const System& system, const NumbersWanted& wanted);

// collect over the namespaces of `options` (-N's, or every one that
// system.listNamespaces gives), each endpoint with its namespace and its
// owner's service, in the namespaces' order. With -N, the namespace's error
// is the error; with --all-namespaces a namespace that cannot be read (gone
// since the list, not to be entered) is a note and the rest are listed,
// unless it is the caller's own. A table that cannot be read is the error.
[[nodiscard]] Collected collectNamespaces(const IPHelper& iph, const Options& options,
                                          const System& system, Owners& owners,
                                          const NumbersWanted& wanted = {});

// readTables of namespace `ns` (-N's, for --watch): each table that cannot
// be read, or all of them where the namespace cannot, with its error.
[[nodiscard]] Snapshot readNamespaceTables(const IPHelper& iph, const NetworkNamespace& ns,
                                           const Filter& filter, const NumbersWanted& wanted,
                                           SnapshotNumbers* numbers);

// The Netns column's text of a namespace: its name where it has one, else
// its inode; "machine" for the one entry of a system with one table.
[[nodiscard]] std::string namespaceText(const NetworkNamespace& ns);
// The Unit column's text of a service: the user's unit, else the
// container's runtime and short id ("docker:0123456789ab"), else the
// system's unit, else the pod's uid ("pod:UID"), else the cgroup's path;
// "" for none.
[[nodiscard]] std::string unitText(const Service& service);

// Lines for standard error of the notes of reads with numbers, each told
// once for the object's lifetime: why numbers are missing (the first
// reason; for people only: JSON and the exposition, which programs read,
// leave it out), with the option that switches collection on where the
// system's collection is off; that collection was switched on (it lasts
// beyond the command); and the system's refusal of it.
class NumberNotes {
 public:
  NumberNotes(bool people, bool collectable) : people_(people), collectable_(collectable) {}
  [[nodiscard]] std::vector<std::string> of(const SnapshotNumbers& numbers);

 private:
  bool people_, collectable_;
  bool toldMissing_ = false, toldCollected_ = false, toldRefused_ = false;
};

// The counts of a summary: one row per protocol and state (and owner with
// --by-process), IPv4 and IPv6 apart.
struct SummaryRow {
  std::uint8_t protocol = TCP;
  TcpState state = TcpState::None;          // None for UDP
  std::int64_t pid = 0;                     // with --by-process
  const OwnerInfo* owner = nullptr;         // with --by-process
  const NetworkNamespace* netns = nullptr;  // with --all-namespaces
  std::size_t ipv4 = 0, ipv6 = 0;
  // The bytes that the row's endpoints sent (acknowledged) and received,
  // where any gave them (-i).
  std::optional<std::uint64_t> bytesSent, bytesReceived;
};

struct Summary {
  std::vector<SummaryRow> rows;  // by pid (with --by-process), then TCP before UDP, then state
  bool byProcess = false;
  bool bytes = false;        // with the bytes columns (-i)
  bool byNamespace = false;  // rows by namespace first (--all-namespaces)
};

// With `bytes`, each row sums its endpoints' bytes; with `byNamespace` the
// rows are counted apart for each namespace, in the order they first come.
[[nodiscard]] Summary summarize(std::span<const Endpoint> endpoints, bool byProcess,
                                bool bytes = false, bool byNamespace = false);

// An output format: endpoints or a summary as text, written through a block
// writer. Each call returns false where the writer's sink stopped it.
class Printer {
 public:
  virtual ~Printer() = default;
  [[nodiscard]] virtual bool endpoints(std::span<const Endpoint> endpoints, BlockWriter& out) = 0;
  [[nodiscard]] virtual bool summary(const Summary& summary, BlockWriter& out) = 0;
};

// The printer of `options.format`: the table (with the header unless -H, the
// User and Path columns with -e, the numbers with -i) or JSON (the numbers'
// keys with -i). Interface names come from
// `interfaceName`, each asked once.
[[nodiscard]] std::unique_ptr<Printer> makePrinter(
    const Options& options, std::function<std::string(std::uint32_t)> interfaceName);

// The whole text that a printer writes.
[[nodiscard]] std::string textOf(const Options& options, std::span<const Endpoint> endpoints,
                                 std::function<std::string(std::uint32_t)> interfaceName = {});
[[nodiscard]] std::string textOf(const Options& options, const Summary& summary);

// Runs the mode of `options` on the handle: reads the tables, writes to `out`,
// and each note of NumberNotes to `note` where given. The error of a table
// that cannot be read; nothing is written then.
[[nodiscard]] Error run(const IPHelper& iph, const Options& options, const System& system,
                        const BlockSink& out,
                        const std::function<void(std::string_view line)>& note = {});

// The command's two standard streams.
struct Streams {
  std::function<platform::WriteResult(std::string_view text)> out, err;
};

// The whole command after its options are parsed: writes what `parsed` asks
// for, opening the handle with `open` where it needs one, and gives the exit
// status: 0 after the output (nothing matched, or a reader that has gone, is
// no failure), 1 where a table cannot be read (nothing on `out` then) or
// `out` cannot be written, 2 for a bad command line.
[[nodiscard]] int runCommand(const ParsedOptions& parsed, const std::function<Opened()>& open,
                             const System& system, const Streams& streams);

}  // namespace iphelper::stat
