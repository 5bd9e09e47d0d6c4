#pragma once

// The options of --listen's socket and the room for its connections, one
// source file per operating system.

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

namespace iphelper::stat {

// Makes `socket` the port's only listener: a second server on the same port
// fails to bind instead of sharing its connections. A restart still binds
// beside the old server's connections in TIME_WAIT.
void ownPortOnly(boost::asio::ip::tcp::acceptor& socket);

// How many connections fit beside `reserve` descriptors kept for the table
// reads: where the system bounds a process's open files, the soft bound is
// raised toward `wanted + reserve` (not past the hard one), and the room is
// what it leaves above `reserve`, at least 1; `wanted` elsewhere.
[[nodiscard]] std::size_t connectionRoom(std::size_t wanted, std::size_t reserve);

}  // namespace iphelper::stat
