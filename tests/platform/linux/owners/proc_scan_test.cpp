// The scan of /proc: which errors of listing a process it excuses.

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/linux/owners/proc_scan.h"

namespace iphelper::platform::owners {
namespace {

// A process that exits while its descriptors are listed, or refuses the
// caller, is no failure of the scan; a sandbox's refusal, or anything else
// that cuts a listing short, fails it.
TEST(ProcScan, AListingFailsTheScanUnlessItsProcessExitedOrRefused) {
  const struct {
    int error, failure;
  } cases[] = {
      {0, 0},          {ENOENT, 0},      {ESRCH, 0}, {EACCES, 0},      {EPERM, EPERM},
      {ENOSYS, EPERM}, {EPROTO, EPROTO}, {EIO, EIO}, {ENOMEM, ENOMEM}, {EMFILE, EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(listingFailure(c.error), c.failure);
  }
}

}  // namespace
}  // namespace iphelper::platform::owners
