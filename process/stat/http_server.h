#pragma once

// iphelper-stat --listen: the exposition over HTTP, through cpp-httplib.

#include <cstdint>
#include <functional>

#include "process/stat/prometheus.h"
#include "process/stat/stat.h"

namespace iphelper::stat {

// Serves `scraper`'s exposition on http://at.host:at.port/metrics (port 0:
// one the system picks) until the process ends: each GET one scrape, the
// scrapes one at a time, a few connections served at once. `listening` is
// called with the port once it is bound. An error where the address is not
// numeric or cannot be bound.
[[nodiscard]] Error serveMetrics(const ListenAddress& at, Scraper& scraper,
                                 const std::function<void(std::uint16_t port)>& listening);

}  // namespace iphelper::stat
