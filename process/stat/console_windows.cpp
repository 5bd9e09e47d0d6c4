#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/syslib.h"
#include "process/stat/console.h"

namespace iphelper::stat {
namespace {

// What the console's control handler shares with the watch: the event it
// sets, the thread whose blocked write it cancels, and whether that thread
// has taken the stop. Made once, never changed or freed, as the handler may
// run on the system's thread at any time, until the process ends.
struct Control {
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HANDLE> watcher{nullptr};
  std::atomic<bool> taken{false};
};

Control& control() {
  static Control& shared = *new Control;
  return shared;
}

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
      type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  Control& c = control();
  ::SetEvent(c.stop);
  // A write that waits for a full pipe is cancelled until the watch has
  // taken the stop: a cancel just before the write begins would be lost.
  for (int tries = 0; tries < 100 && !c.taken.load(); ++tries) {
    if (const HANDLE thread = c.watcher.load(); thread != nullptr) ::CancelSynchronousIo(thread);
    ::Sleep(20);
  }
  // The console is closing: the system ends the process once this returns,
  // with a status of its own; the watch ends it first, with its own.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(10000);
  return TRUE;
}

std::string utf8(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The key of a key press; none for the keys that the view does not use.
bool keyOf(const KEY_EVENT_RECORD& key, wchar_t& high, Key& out) {
  using N = Key::Name;
  switch (key.wVirtualKeyCode) {
    case VK_UP: out = {N::up, {}}; return true;
    case VK_DOWN: out = {N::down, {}}; return true;
    case VK_LEFT: out = {N::left, {}}; return true;
    case VK_RIGHT: out = {N::right, {}}; return true;
    case VK_PRIOR: out = {N::pageUp, {}}; return true;
    case VK_NEXT: out = {N::pageDown, {}}; return true;
    case VK_HOME: out = {N::home, {}}; return true;
    case VK_END: out = {N::end, {}}; return true;
    case VK_RETURN: out = {N::enter, {}}; return true;
    case VK_ESCAPE: out = {N::escape, {}}; return true;
    case VK_BACK: out = {N::backspace, {}}; return true;
    default: break;
  }
  const wchar_t c = key.uChar.UnicodeChar;
  if (c < 0x20) return false;
  // A character beyond the BMP comes as two surrogates, one record each.
  if (c >= 0xd800 && c < 0xdc00) {
    high = c;
    return false;
  }
  const wchar_t pair[2] = {high, c};
  const bool low = c >= 0xdc00 && c < 0xe000;
  high = 0;
  out = {N::character, low ? utf8(pair, 2) : utf8(&c, 1)};
  return !out.text.empty();
}

}  // namespace

bool isTerminal(int fd) {
  DWORD mode = 0;
  const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

LocalTime localTimeOf(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // 100-nanosecond ticks since 1601-01-01, as FILETIME counts them.
  constexpr std::int64_t ticksTo1970 = 116'444'736'000'000'000;
  const auto ms = floor<milliseconds>(time).time_since_epoch().count();
  const auto ticks = static_cast<std::uint64_t>(ms * 10'000 + ticksTo1970);
  const FILETIME utcFile{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  FILETIME localFile{};
  if (ms < 0 || !::FileTimeToSystemTime(&utcFile, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &localFile)) {
    return utcTime(time);
  }
  const std::uint64_t localTicks =
      static_cast<std::uint64_t>(localFile.dwHighDateTime) << 32 | localFile.dwLowDateTime;
  const auto offset = static_cast<std::int64_t>(localTicks - ticks) / 600'000'000;  // minutes
  LocalTime text;
  appendNumber(text.clock, local.wHour, 2);
  text.clock += ':';
  appendNumber(text.clock, local.wMinute, 2);
  text.clock += ':';
  appendNumber(text.clock, local.wSecond, 2);
  text.clock += '.';
  appendNumber(text.clock, local.wMilliseconds, 3);
  text.zone.assign(1, offset < 0 ? '-' : '+');
  appendNumber(text.zone, std::abs(offset) / 60, 2);
  text.zone += ':';
  appendNumber(text.zone, std::abs(offset) % 60, 2);
  appendNumber(text.date, local.wYear, 4);
  text.date += '-';
  appendNumber(text.date, local.wMonth, 2);
  text.date += '-';
  appendNumber(text.date, local.wDay, 2);
  return text;
}

struct Console::State {
  HANDLE input = nullptr, output = nullptr, thread = nullptr;
  DWORD inputMode = 0, outputMode = 0;
  UINT codePage = 0;
  bool view = false, keys = false;
  bool stopped = false;
  wchar_t high = 0;  // the first half of a surrogate pair
};

Console::Console(bool view) : state_(std::make_unique<State>()) {
  State& s = *state_;
  Control& c = control();
  // The handler cancels this thread's blocked writes.
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &s.thread, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    c.watcher.store(s.thread);
  }
  ::SetConsoleCtrlHandler(onControl, TRUE);
  s.input = ::GetStdHandle(STD_INPUT_HANDLE);
  s.output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // The view's escape sequences need the console's terminal processing, and
  // its UTF-8 the console's code page.
  if (view && ::GetConsoleMode(s.output, &s.outputMode) != 0) {
    s.view = ::SetConsoleMode(s.output, s.outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  if (s.view) {
    s.codePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
  }
  if (s.view && ::GetConsoleMode(s.input, &s.inputMode) != 0) {
    s.keys =
        ::SetConsoleMode(
            s.input, (s.inputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                         ENABLE_WINDOW_INPUT) != 0;
  }
}

Console::~Console() {
  State& s = *state_;
  if (s.keys) ::SetConsoleMode(s.input, s.inputMode);
  if (s.view) {
    ::SetConsoleMode(s.output, s.outputMode);
    ::SetConsoleOutputCP(s.codePage);
  }
  Control& c = control();
  c.taken.store(true);
  c.watcher.store(nullptr);
  if (s.thread != nullptr) ::CloseHandle(s.thread);
  // The handler stays: a Ctrl-C from here to the end is the watch's stop.
}

bool Console::view() const noexcept { return state_->view; }

Woken Console::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  State& s = *state_;
  Control& c = control();
  for (;;) {
    if (s.stopped) return {Woken::Why::stop, {}};
    const auto left =
        std::max<long long>(ceil<milliseconds>(deadline - steady_clock::now()).count(), 0);
    HANDLE handles[2] = {c.stop, s.input};
    const DWORD woke =
        ::WaitForMultipleObjects(s.keys ? 2 : 1, handles, FALSE, static_cast<DWORD>(left));
    if (woke == WAIT_OBJECT_0) {
      s.stopped = true;
      c.taken.store(true);
      return {Woken::Why::stop, {}};
    }
    if (s.keys && woke == WAIT_OBJECT_0 + 1) {
      INPUT_RECORD records[32];
      DWORD read = 0;
      if (::ReadConsoleInputW(s.input, records, 32, &read) == 0) s.keys = false;
      Woken woken{Woken::Why::keys, {}};
      bool resized = false;
      for (DWORD i = 0; i < read; ++i) {
        const INPUT_RECORD& r = records[i];
        if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
        Key key;
        if (!keyOf(r.Event.KeyEvent, s.high, key)) continue;
        for (WORD n = 0; n < std::max<WORD>(r.Event.KeyEvent.wRepeatCount, 1); ++n)
          woken.keys.push_back(key);
      }
      if (!woken.keys.empty()) return woken;
      if (resized) return {Woken::Why::resized, {}};
      continue;
    }
    if (woke != WAIT_OBJECT_0 + 1) return {};
  }
}

Console::Written Console::write(std::string_view text) {
  using platform::Written;
  State& s = *state_;
  Control& c = control();
  const HANDLE out = s.output;
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return {{Written::failed, platform::systemErrorText(ERROR_INVALID_HANDLE)}, false};
  constexpr std::size_t chunk = std::size_t{1} << 20;
  while (!text.empty()) {
    if (::WaitForSingleObject(c.stop, 0) == WAIT_OBJECT_0) {
      s.stopped = true;
      c.taken.store(true);
      return {{}, true};
    }
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(text.size(), chunk));
    if (!::WriteFile(out, text.data(), size, &written, nullptr)) {
      const DWORD code = ::GetLastError();
      // Cancelled by the control handler: a stop.
      if (code == ERROR_OPERATION_ABORTED) continue;
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA)
        return {{Written::readerGone, {}}, false};
      return {{Written::failed, platform::systemErrorText(code)}, false};
    }
    if (written == 0) return {{Written::failed, "the output took no bytes"}, false};
    text.remove_prefix(written);
  }
  return {};
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not on every system
void Console::suspend() {}

ViewSize Console::size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(state_->output, &info) == 0) return {};
  // srWindow includes both its edges: Left 0 and Right 119 are 120 columns.
  return {static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1),
          static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

}  // namespace iphelper::stat
