/*
 * Folds errno values into a few Windows codes without keeping state.
 */
#include "platform/linux/base/windows_code.h"

#include <cerrno>

#include "platform/iphlpapi_abi.h"

namespace iphelper::platform::base {

std::uint32_t windowsCode(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return abi::errorAccessDenied;
    case ENOMEM:
    case ENOBUFS: return abi::errorNotEnoughMemory;
    case ENOENT: return abi::errorFileNotFound;
    case EMFILE:
    case ENFILE: return abi::wsaTooManyOpenFiles;
    // An error of 0 lands here too, so call this only after a failure.
    default: return abi::errorGenFailure;
  }
}

}  // namespace iphelper::platform::base
