// Owners on Windows: the image path of a process that the caller may query,
// and otherwise the name that the process snapshot gives every caller.

#include <windows.h>

// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <string>

#include <iphelper/owner.h>

namespace iphelper {
namespace {

std::string utf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The full image path of `pid`, or empty where the caller may not query it.
std::wstring imagePath(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');
  auto length = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!ok) return {};
  path.resize(length);
  return path;
}

// The executable's file name from the process snapshot; empty when the
// process is not in it.
std::wstring snapshotName(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::wstring name;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      name = entry.szExeFile;
      break;
    }
  }
  CloseHandle(snapshot);
  return name;
}

}  // namespace

Owner OwnerOf(std::uint32_t pid) {
  if (pid == 0) return {{}, {}, Error("pid 0 names no process")};
  // Process ids are multiples of 4, and OpenProcess ignores the low two bits:
  // 405 would open 404.
  if (pid % 4 != 0) return {{}, {}, Error("no process has pid " + std::to_string(pid))};
  const std::wstring path = imagePath(pid);
  std::wstring name;
  if (!path.empty()) {
    const auto slash = path.find_last_of(L"\\/");
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  } else {
    name = snapshotName(pid);
  }
  if (name.empty()) return {{}, {}, Error("no process has pid " + std::to_string(pid))};
  return {utf8(name.data(), static_cast<int>(name.size())),
          utf8(path.data(), static_cast<int>(path.size())),
          {}};
}

}  // namespace iphelper
