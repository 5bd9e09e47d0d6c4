#pragma once

// The system-library loader: library records restricted to the system
// directory, entry-point records resolved by name, and calls with machine-word
// arguments that report the calling thread's last-error code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace iphelper::platform {

using Word = std::uintptr_t;
using EntryPoint = Word (*)(Word, Word, Word, Word, Word, Word);
// An entry point of eleven words (GetPerTcpConnectionEStats), found as an
// EntryPoint and called as what it is.
using EntryPoint11 = Word (*)(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word);

// Where library records get their code: the operating system's loader in
// production, a stand-in in tests.
class LibraryLoader {
 public:
  struct Loaded {
    void* handle = nullptr;
    Error err;
  };
  struct Found {
    EntryPoint entry = nullptr;
    std::uint32_t code = 0;  // the system's error code when entry is null
  };

  virtual ~LibraryLoader() = default;
  // Loads the library `name` from the system directory only.
  [[nodiscard]] virtual Loaded load(std::string_view name) const = 0;
  // Looks up the entry point `name` in a loaded library.
  [[nodiscard]] virtual Found find(void* handle, std::string_view name) const = 0;
};

// The operating system's loader.
[[nodiscard]] const LibraryLoader& systemLoader();

// The error of a failed load: the system error text of `code`, or
// "invalid argument" when the system gave no code.
[[nodiscard]] Error loadError(std::uint32_t code);

// A library record. Loads on demand; a success is remembered, a failure is not.
// The library is never unloaded.
class SystemLibrary {
 public:
  explicit SystemLibrary(std::string name, const LibraryLoader& loader = systemLoader())
      : name_(std::move(name)), loader_(loader) {}

  [[nodiscard]] Error load();
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  friend class Procedure;
  std::string name_;
  const LibraryLoader& loader_;
  std::mutex mu_;
  void* handle_ = nullptr;
};

// What a call of an entry point hands back.
struct CallResult {
  Word result = 0;              // the entry point's result word
  std::uint32_t lastError = 0;  // the thread's last-error value right after the call
};

// An entry-point record bound to a library record. Resolves on demand, loading
// the library first; a success is remembered, a failure is not.
class Procedure {
 public:
  Procedure(std::shared_ptr<SystemLibrary> library, std::string name)
      : library_(std::move(library)), name_(std::move(name)) {}

  // Resolves the entry point. Fails with the library's load error, or with
  // "Failed to find NAME procedure in LIBRARY: " and the look-up's error text.
  [[nodiscard]] Error find();
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // Calls the resolved entry point with six machine words. The thread's
  // last-error value is cleared just before and read just after, on this thread.
  // Only valid after find() has succeeded.
  CallResult call(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) const;
  // The same for an entry point of eleven words.
  CallResult call(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6, Word a7, Word a8, Word a9,
                  Word a10, Word a11) const;

 private:
  std::shared_ptr<SystemLibrary> library_;
  std::string name_;
  std::mutex mu_;
  std::atomic<EntryPoint> entry_{nullptr};
};

// The calling thread's last-error value, as the system's entry points set it.
void setLastError(std::uint32_t code);
[[nodiscard]] std::uint32_t lastError();

// The system's English message for a Windows error code, without a trailing
// line end; "winapi error #N" when the system has no message for it.
[[nodiscard]] std::string systemErrorText(std::uint32_t code);

}  // namespace iphelper::platform
