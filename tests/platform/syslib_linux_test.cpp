// The system-library loader on Linux: the project's own iphlpapi.dll under
// that name, and the Windows texts of the codes that library produces.

#include <memory>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/syslib.h"

namespace iphelper::platform {
namespace {

// A foreign library name fails at load with the module text. The library's own name is accepted in
// capitals too, and error texts repeat it as the caller spelled it.
TEST(LinuxLoader, ServesOnlyItsOwnIphlpapi) {
  SystemLibrary other("kernel32.dll");
  EXPECT_EQ(other.load().text(), "The specified module could not be found.");
  auto iphlpapi = std::make_shared<SystemLibrary>("IPHLPAPI.DLL");
  EXPECT_FALSE(iphlpapi->load());
  // GetTcpTable2 exists on Windows but not in this library. The load has succeeded, so the failure
  // comes from the look-up and names both the procedure and the library.
  EXPECT_EQ(Procedure(iphlpapi, "GetTcpTable2").find().text(),
            "Failed to find GetTcpTable2 procedure in IPHLPAPI.DLL: The specified procedure could "
            "not be found.");
  EXPECT_FALSE(Procedure(iphlpapi, "GetOwnerModuleFromUdp6Entry").find());
}

// Windows' own English texts, to the character.
TEST(LinuxLoader, WindowsTextsForItsOwnCodes) {
  // The last two rows pin the fallback for codes without a text of their own: the number in
  // unsigned decimal. statusUnsuccessful is above 2^31, so a signed conversion would print it as
  // negative.
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {abi::errorSuccess, "The operation completed successfully."},
      {abi::errorFileNotFound, "The system cannot find the file specified."},
      {abi::errorAccessDenied, "Access is denied."},
      {abi::errorNotEnoughMemory,
       "Not enough memory resources are available to process this command."},
      {abi::errorGenFailure, "A device attached to the system is not functioning."},
      {abi::errorNotSupported, "The request is not supported."},
      {abi::errorInvalidParameter, "The parameter is incorrect."},
      {abi::errorInsufficientBuffer, "The data area passed to a system call is too small."},
      {abi::errorModNotFound, "The specified module could not be found."},
      {abi::errorProcNotFound, "The specified procedure could not be found."},
      {abi::wsaTooManyOpenFiles, "Too many open files."},
      {9999, "winapi error #9999"},
      {abi::statusUnsuccessful, "winapi error #3221225473"},
  };
  for (const auto& c : cases) {
    // Names the code in a failure, since the texts alone would not show which row was meant.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(systemErrorText(c.code), c.text);
  }
}

}  // namespace
}  // namespace iphelper::platform
