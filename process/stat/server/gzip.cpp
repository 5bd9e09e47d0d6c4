#include "process/stat/server/gzip.h"

#include <zlib.h>

#include <new>

namespace iphelper::stat::server {

std::string gzipped(std::string_view text) {
  z_stream stream{};
  // 15 bits of window, and 16 for gzip's header and trailer in place of zlib's.
  constexpr int gzipWindow = 15 + 16, memoryLevel = 8;
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzipWindow, memoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  // zlib takes a non-const pointer to its input, which it only reads.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // deflateBound's room holds the whole member: anything but the end is a fault.
  if (result != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

}  // namespace iphelper::stat::server
