#pragma once

// Internal to iphelper-stat, reachable by its tests: the options, the endpoint
// record and its filter, owner names looked up once per pid, and the two
// output texts (the column table and JSON). Only the module's public
// interface is used.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <iphelper/iphelper.h>

namespace iphelper::stat {

// When to colour the terminal view of --watch.
enum class Color { automatic, always, never };

// --watch[=SECONDS] and the options that go with it.
struct Watch {
  double seconds = 1;              // between refreshes, at least minSeconds
  std::uint64_t count = 0;         // --count: refreshes before stopping; 0 for no end
  bool events = false;             // --events: change lines even on a terminal
  Color color = Color::automatic;  // --color
  static constexpr double minSeconds = 0.1, maxSeconds = 86400;
};

// What to list. Each list that is not empty keeps the endpoints that match
// any of its values; all the conditions hold together.
struct Options {
  bool tcp = true, udp = true;       // -t, -u: both when neither is given
  bool ipv4 = true, ipv6 = true;     // -4, -6: both when neither is given
  bool listening = false;            // -l: TCP LISTEN and every UDP endpoint only
  std::vector<TcpState> states;      // --state: TCP endpoints in these states
  std::vector<std::uint16_t> ports;  // --port: the local or the peer port
  std::vector<std::uint32_t> pids;   // --pid: the owning process
  bool json = false;                 // --json: JSON instead of the table
  Watch watch;                       // --watch and its options
};

// What the command line asks for.
enum class Action { list, watch, help, version, usageError };

struct ParsedOptions {
  Action action = Action::list;
  Options options;
  std::string error;  // for usageError: one line for standard error, "\n" included
};

// Parses the command line (argv[0] is the program). An unknown option, an
// argument that is no option, a missing or bad value gives usageError with a
// line that names it and points to --help.
[[nodiscard]] ParsedOptions parseOptions(int argc, const char* const* argv);

// The texts of --help and --version, each ending with "\n".
[[nodiscard]] std::string helpText();
[[nodiscard]] std::string versionText();

// One endpoint as the command shows it.
struct Endpoint {
  std::uint8_t protocol = TCP;    // TCP or UDP
  std::uint8_t ipVersion = IPv4;  // IPv4 or IPv6
  ipAddress localIP;
  std::uint16_t localPort = 0;
  std::uint32_t localScopeId = 0;
  ipAddress remoteIP;  // empty where there is no peer
  std::uint16_t remotePort = 0;
  std::uint32_t remoteScopeId = 0;
  TcpState state = TcpState::None;
  std::int64_t pid = 0;
  std::optional<std::string_view> process;  // the owner's name; none where unknown

  // The record of a module entry from the table of `ipVersion`, without a name.
  [[nodiscard]] static Endpoint of(const connectionEntry& entry, std::uint8_t ipVersion);
  // A TCP endpoint that is not listening and has a remote address.
  [[nodiscard]] bool hasPeer() const noexcept;
};

// True when `endpoint` is one that `options` lists.
[[nodiscard]] bool selected(const Options& options, const Endpoint& endpoint) noexcept;

// Owner names, each pid looked up once for the object's lifetime. The views
// that nameOf returns stay valid as long as the object.
class OwnerNames {
 public:
  using Lookup = std::function<Owner(std::uint32_t pid)>;
  explicit OwnerNames(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The name of the program of process `pid`; none, without a look-up, for
  // pid 0 and pids beyond 32 bits, and none where the look-up fails.
  [[nodiscard]] std::optional<std::string_view> nameOf(std::int64_t pid);

 private:
  Lookup lookup_;
  std::unordered_map<std::int64_t, std::optional<std::string>> names_;
};

// The result of collect: with an error, no endpoints.
struct Collected {
  std::vector<Endpoint> endpoints;
  Error err;
};

// The endpoints that `options` lists, with their owners' names: the tables in
// the order TCP over IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6; in
// each TCP table the listeners first, then the connections, each in the
// system's order. Only the tables that the options need are read.
[[nodiscard]] Collected collect(const IPHelper& iph, const Options& options, OwnerNames& owners);

// Takes the output block by block; false stops it (the output has failed).
using BlockSink = std::function<bool(std::string_view block)>;

// The table for people: a header row and aligned columns Proto, Local Address,
// Peer Address, State, PID, Process; no trailing blanks; "\n" after each row.
// Handed to `sink` in blocks of about 64 KiB; false where the sink stopped it.
bool writeTable(std::span<const Endpoint> endpoints, const BlockSink& sink);

// The text of an endpoint's address and port as the table shows it: an IPv6
// address in brackets with its scope id after "%", "*:*" for a peer that
// `hasPeer` denies.
[[nodiscard]] std::string localText(const Endpoint& endpoint);
[[nodiscard]] std::string peerText(const Endpoint& endpoint);
// "tcp", "tcp6", "udp" or "udp6".
[[nodiscard]] std::string_view protocolText(const Endpoint& endpoint);
// One endpoint as one JSON object of writeJson, without a line end.
[[nodiscard]] std::string jsonObject(const Endpoint& endpoint);

// One JSON array, one object per endpoint and line, keys in a fixed order;
// valid JSON whatever a name holds. In blocks as writeTable.
bool writeJson(std::span<const Endpoint> endpoints, const BlockSink& sink);

// The whole text of writeTable and of writeJson.
[[nodiscard]] std::string tableText(std::span<const Endpoint> endpoints);
[[nodiscard]] std::string jsonText(std::span<const Endpoint> endpoints);

}  // namespace iphelper::stat
