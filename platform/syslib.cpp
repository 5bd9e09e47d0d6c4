/*
 * Resolves library entry points on first need and calls them with machine words. Finding a
 * procedure loads its library, then looks the name up through the same loader, each success being
 * kept under its record's own mutex. Calls take no lock and read only the stored entry.
 */
#include "platform/syslib.h"

namespace iphelper::platform {

Error loadError(std::uint32_t code) {
  return code == 0 ? Error("invalid argument") : Error(systemErrorText(code));
}

Error SystemLibrary::load() {
  std::lock_guard lock(mu_);
  if (handle_ != nullptr) return {};
  auto [handle, err] = loader_.load(name_);
  if (err) return err;
  handle_ = handle;
  return {};
}

Error Procedure::find() {
  std::lock_guard lock(mu_);
  if (entry_.load(std::memory_order_acquire) != nullptr) return {};
  if (Error err = library_->load()) return err;
  void* handle = nullptr;
  {
    // load() has already released this non-recursive mutex; holding it across that call would
    // deadlock. The order is always procedure first, then library.
    std::lock_guard libraryLock(library_->mu_);
    handle = library_->handle_;
  }
  auto [entry, code] = library_->loader_.find(handle, name_);
  if (entry == nullptr) {
    return Errorf("Failed to find %s procedure in %s: %s",
                  {name_, library_->name_, systemErrorText(code)});
  }
  entry_.store(entry, std::memory_order_release);
  return {};
}

CallResult Procedure::call(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) const {
  EntryPoint entry = entry_.load(std::memory_order_acquire);
  // Without this, an entry point that sets no code would appear to report one left by an earlier
  // call.
  setLastError(0);
  Word result = entry(a1, a2, a3, a4, a5, a6);
  return {result, lastError()};
}

CallResult Procedure::call(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6, Word a7, Word a8,
                           Word a9, Word a10, Word a11) const {
  // What the loader found is the entry point's address, whatever its words.
  // (void (*)() is the one type that casts to any other without a warning.)
  const auto entry = reinterpret_cast<EntryPoint11>(
      reinterpret_cast<void (*)()>(entry_.load(std::memory_order_acquire)));
  setLastError(0);
  Word result = entry(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  return {result, lastError()};
}

}  // namespace iphelper::platform
