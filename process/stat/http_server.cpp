#include "process/stat/http_server.h"

#include <array>
#include <cerrno>
#include <string>

#include <httplib.h>

#include "process/stat/socket_options.h"

namespace iphelper::stat {
namespace {

// Scrapes run one at a time anyway: a few threads serve a slow client beside
// the others without a pool as large as the machine.
constexpr std::size_t serverThreads = 4;

// A scrape's request has no body.
constexpr std::size_t maxRequestBody = 4096;

bool numericAddress(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  const int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  return inet_pton(family, host.c_str(), bytes.data()) == 1;
}

std::string hostPort(const ListenAddress& at, std::uint16_t port) {
  const bool v6 = at.host.find(':') != std::string::npos;
  return (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(port);
}

}  // namespace

Error serveMetrics(const ListenAddress& at, Scraper& scraper,
                   const std::function<void(std::uint16_t port)>& listening) {
  if (!numericAddress(at.host))
    return Error("cannot listen on " + hostPort(at, at.port) + ": not a numeric IP address");
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
  server.set_payload_max_length(maxRequestBody);
  server.set_socket_options(ownPortOnly);
  server.Get("/metrics", [&scraper](const httplib::Request&, httplib::Response& response) {
    const Scraper::Result scraped = scraper.scrape();
    response.set_content(scraped.text, std::string(expositionContentType));
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("iphelper-stat: the endpoint tables are at /metrics\n",
                         "text/plain; charset=utf-8");
  });
  int port = at.port;
  errno = 0;
  if (at.port == 0) {
    port = server.bind_to_any_port(at.host);
    if (port <= 0) port = 0;
  } else if (!server.bind_to_port(at.host, at.port)) {
    port = 0;
  }
  // The bind's errno outlives the socket's close (POSIX; Windows sets none).
  if (port == 0 && (errno == EACCES || errno == EPERM))
    return Error("cannot listen on " + hostPort(at, at.port) +
                 ": permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE)");
  if (port == 0)
    return Error("cannot listen on " + hostPort(at, at.port) +
                 ": the port is taken, or the address is not this machine's");
  listening(static_cast<std::uint16_t>(port));
  if (!server.listen_after_bind())
    return Error("the server on " + hostPort(at, at.port) + " failed");
  return {};
}

}  // namespace iphelper::stat
