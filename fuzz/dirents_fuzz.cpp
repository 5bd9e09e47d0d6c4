// The getdents64 record parser on any bytes, as if the kernel had written them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/dirents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that a read past the bytes shows.
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::size_t names = 0, total = 0;
  (void)iphelper::platform::kernel::parseDirents(bytes, [&](std::string_view name) {
    // Every name lies inside the bytes, is not empty and holds no NUL.
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    if (name.empty() || name.data() < begin || name.data() + name.size() >= begin + bytes.size() ||
        std::memchr(name.data(), '\0', name.size()) != nullptr) {
      std::abort();
    }
    ++names;
    total += name.size();
  });
  // Each record took at least its header and its name's NUL.
  if (names * (iphelper::platform::kernel::direntNameAt + 1) + total > size) std::abort();
  return 0;
}
