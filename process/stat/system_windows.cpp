// Users as the security id of the owner's token, in its text form: naming the
// account could ask a domain controller. Interface names are not looked up.
// Command lines from the process itself (NtQueryInformationProcess), services
// from the system's services file.

#include <windows.h>

// After windows.h, whose types they use.
#include <sddl.h>
#include <winternl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// NtQueryInformationProcess's classes: the process's PEB, its command line
// (Windows 8.1 on; Wine has none).
constexpr ULONG processBasicInformation = 0, processCommandLineInformation = 60;

using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

std::string utf8(const wchar_t* text, std::size_t length) {
  const auto units = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), size, nullptr, nullptr);
  return out;
}

// The command line as the system keeps it for the process.
std::wstring askedCommandLine(Query query, HANDLE process) {
  ULONG size = 0;
  (void)query(process, processCommandLineInformation, nullptr, 0, &size);
  if (size == 0) return {};
  // A UNICODE_STRING and the text after it, aligned as the structure is.
  std::vector<UNICODE_STRING> buffer(size / sizeof(UNICODE_STRING) + 1);
  const auto bytes = static_cast<ULONG>(buffer.size() * sizeof(UNICODE_STRING));
  if (query(process, processCommandLineInformation, buffer.data(), bytes, &size) != 0 ||
      buffer[0].Buffer == nullptr) {
    return {};
  }
  return {buffer[0].Buffer, buffer[0].Length / sizeof(wchar_t)};
}

// The command line read from the process's parameters, through its PEB, where
// the system cannot be asked for it; read only, and only with PROCESS_VM_READ.
std::wstring readCommandLine(Query query, DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring line;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  ULONG size = 0;
  const auto read = [process](const void* at, void* into, std::size_t bytes) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, at, into, bytes, &got) && got == bytes;
  };
  if (query(process, processBasicInformation, &basic, sizeof basic, &size) == 0 &&
      basic.PebBaseAddress != nullptr && read(basic.PebBaseAddress, &peb, sizeof peb) &&
      peb.ProcessParameters != nullptr &&
      read(peb.ProcessParameters, &parameters, sizeof parameters)) {
    const UNICODE_STRING& text = parameters.CommandLine;
    line.resize(text.Length / sizeof(wchar_t));
    if (text.Buffer == nullptr || !read(text.Buffer, line.data(), line.size() * sizeof(wchar_t)))
      line.clear();
  }
  CloseHandle(process);
  return line;
}

std::string processCommandLine(std::uint32_t pid) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC entry = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtQueryInformationProcess");
  if (entry == nullptr) return {};
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(entry));
  std::wstring line;
  if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    line = askedCommandLine(query, process);
    CloseHandle(process);
  }
  if (line.empty()) line = readCommandLine(query, pid);
  return utf8(line.data(), line.size());
}

std::string servicesText() {
  std::wstring directory(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(directory.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  directory.resize(length);
  std::ifstream file(std::filesystem::path(directory) / L"drivers" / L"etc" / L"services",
                     std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

System nativeSystem() {
  System system;
  system.owner = OwnerOf;
  system.owners = OwnersOf;
  system.user = userOf;
  system.commandLine = processCommandLine;
  system.servicePort = [](std::string_view name) { return servicePortIn(servicesText(), name); };
  // Users are security ids here: S-1-5-18, in any case.
  system.userTexts = [](std::string_view user) -> std::vector<std::string> {
    std::string sid(user);
    for (char& c : sid)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!sid.starts_with("S-1-")) return {};
    return {sid};
  };
  system.namesFoldCase = true;
  system.statisticsPerConnection = true;
  system.findNamespace = FindNetworkNamespace;
  system.listNamespaces = ListNetworkNamespaces;
  system.services = ServicesOf;
  system.oneNamespace = true;
  return system;
}

}  // namespace iphelper::stat
