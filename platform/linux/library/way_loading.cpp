/*
 * Runs a load on a detached thread and publishes its outcome through an atomic state. start()
 * claims the load, run() stores the ways or the reason and wakes wait(), and refuse() can later
 * withdraw loaded ways. State changes are made under the mutex.
 */
#include "platform/linux/library/way_loading.h"

#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/linux/base/threads.h"

namespace iphelper::platform::library {

WayLoading::~WayLoading() { wait(); }

void WayLoading::start() noexcept {
  if (loader_ == nullptr || state() != LoadState::notLoaded) return;
  {
    std::lock_guard lock(mu_);
    // Two callers can both pass the check above; the second finds the state changed here and
    // leaves without a thread.
    if (state_.load(std::memory_order_relaxed) != LoadState::notLoaded) return;
    state_.store(LoadState::loading, std::memory_order_release);
  }
  std::thread thread = base::startThread([this]() noexcept { run(); });
  if (thread.joinable()) {
    thread.detach();
    return;
  }
  // No thread came, so run() will not wake those who wait for this load.
  std::lock_guard lock(mu_);
  state_.store(LoadState::notLoaded, std::memory_order_release);
  over_.notify_all();
}

void WayLoading::run() noexcept {
  LoadedWays loaded = loader_->load();
  std::lock_guard lock(mu_);
  if (loaded.err) {
    // The error without the name of what it is the error of, which the
    // state says.
    constexpr std::string_view named = "kernel iterators: ";
    const std::string_view text = loaded.err.text();
    why_ = text.starts_with(named) ? text.substr(named.size()) : text;
    state_.store(LoadState::refused, std::memory_order_release);
  } else {
    // Filled before the release stores, so a reader that acquires the loaded state can use the
    // ways without the mutex.
    ways_ = std::move(loaded);
    everLoaded_.store(true, std::memory_order_release);
    state_.store(LoadState::loaded, std::memory_order_release);
  }
  // The last that this thread does with this object: the destructor may run
  // once the lock is let go.
  over_.notify_all();
}

void WayLoading::wait() const noexcept {
  std::unique_lock lock(mu_);
  over_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != LoadState::loading; });
}

const LoadedWays* WayLoading::everLoaded() const noexcept {
  return everLoaded_.load(std::memory_order_acquire) ? &ways_ : nullptr;
}

void WayLoading::refuse(std::string why) noexcept {
  std::lock_guard lock(mu_);
  // The first refusal keeps its reason against later ones. ways_ stays untouched, so pointers
  // handed out earlier remain valid.
  if (state_.load(std::memory_order_relaxed) != LoadState::loaded) return;
  why_ = std::move(why);
  state_.store(LoadState::refused, std::memory_order_release);
}

std::string WayLoading::why() const {
  std::lock_guard lock(mu_);
  return why_;
}

}  // namespace iphelper::platform::library
