#include <windows.h>

#include <utility>

#include "platform/pages.h"

namespace iphelper::platform {

Pages::Pages(std::size_t size) noexcept {
  if (size == 0) return;
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

Pages::~Pages() { free(); }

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
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = released_ = 0;
}

void Pages::releaseFront(std::size_t bytes) noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  const std::size_t end = (bytes < size_ ? bytes : size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  // Decommitted pages stay reserved until the whole buffer is released.
  VirtualFree(data_ + released_, end - released_, MEM_DECOMMIT);
  released_ = end;
}

}  // namespace iphelper::platform
