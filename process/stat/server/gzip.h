#pragma once

// Internal to iphelper-stat's server: the exposition gzipped for a scraper
// that asks for it (Accept-Encoding: gzip), through zlib.

#include <string>
#include <string_view>

namespace iphelper::stat::server {

// `text` as one gzip member (RFC 1952).
[[nodiscard]] std::string gzipped(std::string_view text);

}  // namespace iphelper::stat::server
