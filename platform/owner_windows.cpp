// Owners on Windows: the image path of a process that the caller may query,
// and otherwise the name that the process snapshot gives every caller.

#include <windows.h>

// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The executable's file name of each process in `names` from one process
// snapshot; a process that is not in it keeps an empty name.
void snapshotNames(std::unordered_map<DWORD, std::wstring>& names) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (const auto at = names.find(entry.th32ProcessID); at != names.end()) {
      at->second = entry.szExeFile;
    }
  }
  CloseHandle(snapshot);
}

// Why `pid` cannot name a process, or nothing where it may.
std::optional<Owner> noProcess(std::uint32_t pid) {
  if (pid == 0) return Owner{{}, {}, Error("pid 0 names no process")};
  // Process ids are multiples of 4, and OpenProcess ignores the low two bits:
  // 405 would open 404.
  if (pid % 4 != 0) return Owner{{}, {}, Error("no process has pid " + std::to_string(pid))};
  return std::nullopt;
}

// The owner of `pid` with its image path and its name (from the path, or
// else from the snapshot).
Owner ownerFrom(std::uint32_t pid, const std::wstring& path, std::wstring name) {
  if (!path.empty()) {
    const auto slash = path.find_last_of(L"\\/");
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  }
  if (name.empty()) return {{}, {}, Error("no process has pid " + std::to_string(pid))};
  return {utf8(name.data(), static_cast<int>(name.size())),
          utf8(path.data(), static_cast<int>(path.size())),
          {}};
}

}  // namespace

Owner OwnerOf(std::uint32_t pid) { return std::move(OwnersOf({&pid, 1}).front()); }

std::vector<Owner> OwnersOf(std::span<const std::uint32_t> pids) {
  std::vector<Owner> owners(pids.size());
  std::vector<std::wstring> paths(pids.size());
  // The processes that the caller may not query, named by the snapshot.
  std::unordered_map<DWORD, std::wstring> names;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (noProcess(pids[i])) continue;
    paths[i] = imagePath(pids[i]);
    if (paths[i].empty()) names.try_emplace(pids[i]);
  }
  if (!names.empty()) snapshotNames(names);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (auto none = noProcess(pids[i])) {
      owners[i] = std::move(*none);
    } else {
      const auto named = names.find(pids[i]);
      owners[i] = ownerFrom(pids[i], paths[i], named != names.end() ? named->second : L"");
    }
  }
  return owners;
}

// Windows has no control groups: a process's service is named by the service
// manager alone, which this look-up does not ask.
Service ServiceOf(std::uint32_t) {
  Service service;
  service.err = Error("the system has no control groups to name a process's service by");
  return service;
}

std::vector<Service> ServicesOf(std::span<const std::uint32_t> pids) {
  std::vector<Service> services;
  services.reserve(pids.size());
  for (const std::uint32_t pid : pids) services.push_back(ServiceOf(pid));
  return services;
}

}  // namespace iphelper
