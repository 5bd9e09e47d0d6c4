#pragma once

// Internal to iphelper-stat's option parser, reachable by its tests: the
// values that options and the words of a filter expression take (numbers,
// ports, addresses, prefixes and sides), each parse giving "" or why not.

#include <cstdint>
#include <string>
#include <string_view>

#include "process/stat/stat.h"

namespace iphelper::stat {

// `text` between single quotes, as messages name a value.
[[nodiscard]] std::string quoted(std::string_view text);

// A decimal number of at most `max`: digits only, no sign, no blanks.
[[nodiscard]] bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value);

// A port: its number (0 to 65535), or a service's name where the system
// looks them up; a ':' before either, as ss writes ports, is taken too.
// "" or why not ("'x' is not a port number (0 to 65535)").
[[nodiscard]] std::string parsePort(std::string_view text, const System& system,
                                    std::uint16_t& port);

// ADDR[:PORT] as the table, ss and netstat write it: "10.0.0.1:22",
// "[::1]:22", "[fe80::1%eth0]:22" (a scope by the interface's name or
// number), "[::ffff:127.0.0.1]:80", "fe80::/10", "[fe80::/10]:22", "::1" (an
// IPv6 address without brackets has no port), "127/8", ":22" or "*:22" for a
// port alone, "*" for any side. "" or why not.
[[nodiscard]] std::string parseSide(std::string_view text, const System& system,
                                    AddressMatch& match);

// Why `text` names no TCP state for parseStates: not a state, or one that
// no table holds (PowerShell's Bound, ss's bound-inactive).
[[nodiscard]] std::string notAStateProblem(std::string_view text);

}  // namespace iphelper::stat
