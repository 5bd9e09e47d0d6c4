#pragma once

// Internal: ways of reading that must be loaded before a call can take them
// (the kernel iterators), loaded at most once a process on a thread of the
// library's own, and what became of the load.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <iphelper/error.h>

#include "platform/linux/owners/owner_finder.h"
#include "platform/linux/read/table_reader.h"

namespace iphelper::platform::library {

// What a load hands over: a reader and a finder, what they serve, and what
// keeps them (they live while `keep` does); or the error of a load that
// failed, and nothing else.
struct LoadedWays {
  const read::TableReader* reader = nullptr;
  const owners::OwnerFinder* finder = nullptr;
  bool tcpTables = false;  // the reader serves TCP's tables
  bool udpTables = false;  // and UDP's
  bool owners = false;     // the finder serves
  std::shared_ptr<const void> keep;
  Error err;
};

// What loads the ways: the kernel iterators in the system library
// (iterator_loader.h), a stand-in in tests.
class WayLoader {
 public:
  virtual ~WayLoader() = default;
  // Loads. Called at most once for each WayLoading, on its thread, with
  // every signal held. Throws nothing.
  [[nodiscard]] virtual LoadedWays load() const noexcept = 0;
};

// How far a load has come.
enum class LoadState : std::uint8_t {
  notLoaded,  // not started (and for a library without a loader, never)
  loading,
  loaded,
  refused,  // the load failed, or a loaded way failed in a call: why() says why
};

// One process's load of the ways of `loader`, and what became of it.
//
// Threading and lifetime: any thread may call any member at once. start()
// runs the load on a thread of its own, started with every signal held
// (base::startThread), which shares nothing with the calls but this object:
// it writes the ways and the state under the mutex, and the state is read
// without it (acquire), so that a call asks where the load has come with one
// atomic load. The thread is detached and touches nothing once the state is
// no longer loading; the destructor waits for that, so that a library that
// ends (a test's) outlives its load, while the system library's is never
// destroyed and a process may end during its load (the thread ends with it,
// and nothing it loaded outlives the process). What is loaded is kept to the
// end, through a refusal too: a call that took the ways before it may still
// be reading them.
class WayLoading {
 public:
  explicit WayLoading(const WayLoader* loader) : loader_(loader) {}
  ~WayLoading();
  WayLoading(const WayLoading&) = delete;
  WayLoading& operator=(const WayLoading&) = delete;

  // Starts the load where none was started; with no thread to be had, it is
  // not started (a later call tries again).
  void start() noexcept;
  // Waits until a load started is over.
  void wait() const noexcept;

  [[nodiscard]] LoadState state() const noexcept { return state_.load(std::memory_order_acquire); }
  // The ways once loaded and not refused; null otherwise.
  [[nodiscard]] const LoadedWays* ways() const noexcept {
    return state() == LoadState::loaded ? &ways_ : nullptr;
  }
  // The ways as loaded, refused later or not; null where none were loaded.
  [[nodiscard]] const LoadedWays* everLoaded() const noexcept;
  // A loaded way failed in a call (`why`): no call takes the ways again.
  void refuse(std::string why) noexcept;
  // Why the load or a way was refused; empty otherwise.
  [[nodiscard]] std::string why() const;

 private:
  void run() noexcept;

  const WayLoader* const loader_;
  mutable std::mutex mu_;  // guards ways_ and why_ as the loader writes them, and the waits
  mutable std::condition_variable over_;
  std::atomic<LoadState> state_{LoadState::notLoaded};
  std::atomic<bool> everLoaded_{false};
  LoadedWays ways_;
  std::string why_;
};

}  // namespace iphelper::platform::library
