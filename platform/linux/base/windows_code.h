#pragma once

#include <cstdint>

namespace iphelper::platform::base {

// The Windows code whose text names the cause of an errno: 5 for EACCES and
// EPERM, 8 for ENOMEM and ENOBUFS, 2 for ENOENT, 10024 for EMFILE and ENFILE,
// 31 for anything else.
[[nodiscard]] std::uint32_t windowsCode(int error);

}  // namespace iphelper::platform::base
