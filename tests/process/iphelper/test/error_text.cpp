// error-text CODE: prints the system error text of a Windows error code, so
// that tests can expect the system's own wording.

#include <cstdio>
#include <cstdlib>

#include "platform/syslib.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::fputs(iphelper::platform::systemErrorText(
                 static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0)))
                 .c_str(),
             stdout);
  return 0;
}
