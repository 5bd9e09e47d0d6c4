// Users as the security id of the owner's token, in its text form: naming the
// account could ask a domain controller. Interface names are not looked up.

#include <windows.h>

// After windows.h, whose types it uses.
#include <sddl.h>

#include <string>
#include <vector>

#include "process/stat/system.h"

namespace iphelper::stat {
namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::string userOf(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  CloseHandle(process);
  if (!opened) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string user;
  wchar_t* text = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    user = utf8(text);
    LocalFree(text);
  }
  CloseHandle(token);
  return user;
}

}  // namespace

System nativeSystem() {
  System system;
  system.owner = OwnerOf;
  system.owners = OwnersOf;
  system.user = userOf;
  return system;
}

}  // namespace iphelper::stat
