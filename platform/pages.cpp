// What every system's buffers share: ownership and the front's release; the
// system calls are in pages_posix.cpp and pages_windows.cpp.

#include <utility>

#include "platform/pages.h"

namespace iphelper::platform {

Pages::Pages(std::size_t size) noexcept {
  if (size == 0) return;
  data_ = static_cast<std::uint8_t*>(mapPages(size));
  // Set only on success, so a failed mapping leaves a null pointer with size 0.
  if (data_ != nullptr) size_ = size;
}

Pages::~Pages() { free(); }

// Emptying the source keeps its destructor from unmapping the pages that this object now owns.
Pages::Pages(Pages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

Pages& Pages::operator=(Pages&& other) noexcept {
  if (this != &other) {
    free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

void Pages::free() noexcept {
  if (data_ != nullptr) unmapPages(data_, size_);
  data_ = nullptr;
  size_ = released_ = 0;
}

void Pages::releaseFront(std::size_t bytes) noexcept {
  const std::size_t page = pageSize();
  // Rounds down, so a page still partly in use stays: with 4096-byte pages, 10000 bytes of a
  // larger buffer give 8192. A repeated or smaller request then ends at or below released_ and
  // does nothing.
  const std::size_t end = (bytes < size_ ? bytes : size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  releasePages(data_ + released_, end - released_);
  released_ = end;
}

}  // namespace iphelper::platform
