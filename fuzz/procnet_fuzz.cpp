// The /proc/net text parser on any bytes, as if the kernel had written them.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/kernel/procnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  iphelper::platform::kernel::SocketRecords out;
  const bool parsed = iphelper::platform::kernel::parseProcNet(text, (data[0] & 1) != 0, out);
  if (!parsed && !out.empty()) std::abort();  // a failed text adds nothing
  return 0;
}
