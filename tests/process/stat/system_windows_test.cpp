// iphelper-stat's look-ups of the system on Windows: a process's command
// line, users as security ids, names in any case.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/stat/system.h"

namespace iphelper::stat {
namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

TEST(StatSystemWindows, TheCommandLineIsTheProcesssOwn) {
  const System system = nativeSystem();
  ASSERT_TRUE(system.commandLine);
  EXPECT_EQ(system.commandLine(GetCurrentProcessId()), utf8(GetCommandLineW()));
  // No process has pid 3 (pids are multiples of 4): no command line.
  EXPECT_EQ(system.commandLine(3), "");
}

TEST(StatSystemWindows, UsersAreSecurityIdsInAnyCaseAndNamesFoldCase) {
  const System system = nativeSystem();
  EXPECT_TRUE(system.namesFoldCase);
  EXPECT_EQ(system.userTexts("s-1-5-18"), std::vector<std::string>{"S-1-5-18"});
  EXPECT_EQ(system.userTexts("SYSTEM"), std::vector<std::string>{});
  EXPECT_FALSE(system.interfaceIndex);  // interfaces are known by number
  EXPECT_EQ(system.servicePort("no-such-service"), std::nullopt);
}

}  // namespace
}  // namespace iphelper::stat
