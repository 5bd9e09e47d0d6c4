#pragma once

#include <pthread.h>

#include <csignal>

namespace iphelper::platform::base {

// While it lives, the calling thread holds back every signal that can be held
// back, so that a thread it starts meanwhile starts so and keeps it: the
// library's threads take none of the caller's signals (an interval timer's
// SIGALRM, a terminal's SIGINT), which go to the caller's threads, as they
// would without the library. The thread's own mask comes back at the end;
// a signal sent meanwhile waits until then.
class SignalsHeld {
 public:
  SignalsHeld() noexcept {
    sigset_t all;
    ::sigfillset(&all);
    held_ = ::pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
  }
  ~SignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

}  // namespace iphelper::platform::base
