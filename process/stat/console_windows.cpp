/*
 * Ends or times the wait between refreshes on Windows and reads the console's size. The
 * constructor makes the stop event before it registers the control handler that sets it, and saves
 * each console mode before changing it. wait sleeps on that event and, while keys are in use, on
 * the input handle too; the destructor puts the changed modes back and removes the handler.
 */
#include <windows.h>

#include <vector>

#include "process/stat/console.h"

namespace iphelper::stat {
namespace {

// The event that the console's control handler sets: made once, never
// changed or closed, as the handler may run on the system's thread at any time.
HANDLE stopEvent() {
  // Manual reset (TRUE): once set, the event stays set, so each later wait ends at once as well.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// TRUE keeps the system from going on to its default handler, which would end the process at
// Ctrl-C; other types are passed on.
BOOL WINAPI onControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    ::SetEvent(stopEvent());
    return TRUE;
  }
  return FALSE;
}

}  // namespace

bool isTerminal(int fd) {
  DWORD mode = 0;
  const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

struct Console::State {
  HANDLE input = nullptr, output = nullptr;
  DWORD inputMode = 0, outputMode = 0;
  // Set only once a mode was both read and changed, so the destructor never writes back a mode it
  // did not save.
  bool keys = false, screen = false;
};

Console::Console(bool keys) : state_(std::make_unique<State>()) {
  (void)stopEvent();
  ::SetConsoleCtrlHandler(onControl, TRUE);
  state_->input = ::GetStdHandle(STD_INPUT_HANDLE);
  state_->output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (keys && ::GetConsoleMode(state_->input, &state_->inputMode) != 0) {
    state_->keys = ::SetConsoleMode(state_->input, state_->inputMode &
                                                       ~static_cast<DWORD>(ENABLE_LINE_INPUT |
                                                                           ENABLE_ECHO_INPUT)) != 0;
  }
  // The view's escape sequences need the console's terminal processing.
  if (::GetConsoleMode(state_->output, &state_->outputMode) != 0) {
    state_->screen = ::SetConsoleMode(state_->output,
                                      state_->outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
}

Console::~Console() {
  if (state_->keys) ::SetConsoleMode(state_->input, state_->inputMode);
  if (state_->screen) ::SetConsoleMode(state_->output, state_->outputMode);
  ::SetConsoleCtrlHandler(onControl, FALSE);
}

bool Console::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    // Rounded up, so that 0.2 ms left waits 1 ms and not 0; a deadline already past gives 0
    // instead of a negative number that the cast would make huge.
    const auto left =
        std::max<long long>(ceil<milliseconds>(deadline - steady_clock::now()).count(), 0);
    HANDLE handles[2] = {stopEvent(), state_->input};
    // FALSE waits for either handle. If both are signalled the lower index is reported, so a stop
    // goes before the keys.
    const DWORD woke =
        ::WaitForMultipleObjects(state_->keys ? 2 : 1, handles, FALSE, static_cast<DWORD>(left));
    if (woke == WAIT_OBJECT_0) return false;
    if (state_->keys && woke == WAIT_OBJECT_0 + 1) {
      INPUT_RECORD records[16];
      DWORD read = 0;
      // After a failed read the wait goes on with the event alone.
      if (::ReadConsoleInputW(state_->input, records, 16, &read) == 0) state_->keys = false;
      for (DWORD i = 0; i < read; ++i) {
        const auto& r = records[i];
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
            (r.Event.KeyEvent.uChar.UnicodeChar == L'q' ||
             r.Event.KeyEvent.uChar.UnicodeChar == L'Q')) {
          return false;
        }
      }
      continue;
    }
    if (woke != WAIT_OBJECT_0 + 1) return true;
  }
}

ViewSize Console::size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(state_->output, &info) == 0) return {};
  // srWindow includes both its edges: Left 0 and Right 119 are 120 columns.
  return {static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1),
          static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

}  // namespace iphelper::stat
