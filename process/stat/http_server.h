#pragma once

// iphelper-stat --listen: the exposition over HTTP (or HTTPS, with
// --web-config), through Boost.Beast and Boost.Asio (process/stat/server).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "process/stat/stat.h"

namespace iphelper::stat {

struct ServeSettings {
  ListenAddress at;
  std::string webConfig;         // --web-config: the file's path, "" for none
  std::size_t maxRequests = 40;  // --max-requests: scrapes at once past which 503; 0: no bound
};

// Serves `read`'s exposition on http://at.host:at.port/metrics (https with a
// web config's TLS; port 0: one the system picks) until SIGINT or SIGTERM:
// each GET of /metrics answered from a table read that starts after it came,
// scrapes that come together sharing one, on the calling thread. A thread
// of the server's own serves every connection, each within bounds of time and
// size, so that no client can hold it. `listening` gets the URL once bound;
// `warn` a warning (a bind beyond loopback without TLS or users). An error
// where the address is not numeric or cannot be bound, or the web config
// cannot be used.
[[nodiscard]] Error serveMetrics(const ServeSettings& settings,
                                 const std::function<std::string()>& read,
                                 const std::function<void(std::string_view url)>& listening,
                                 const std::function<void(std::string_view warning)>& warn);

}  // namespace iphelper::stat
