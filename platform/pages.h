#pragma once

// Buffers straight from the system: zeroed, untouched pages cost no memory,
// and the part that has been used can go back to the system while the rest
// is still in use. One source file per operating system.

#include <cstddef>
#include <cstdint>

namespace iphelper::platform {

class Pages {
 public:
  Pages() = default;
  // `size` zero bytes; data() is null when the system has no room for them.
  explicit Pages(std::size_t size) noexcept;
  ~Pages();
  Pages(Pages&& other) noexcept;
  Pages& operator=(Pages&& other) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Gives the whole pages within the first `bytes` bytes back to the system.
  // The caller reads and writes none of those bytes again.
  void releaseFront(std::size_t bytes) noexcept;

 private:
  void free() noexcept;
  // The system's side, one source file per operating system.
  static void* mapPages(std::size_t size) noexcept;  // zeroed; null when there is no room
  static void unmapPages(void* p, std::size_t size) noexcept;
  static void releasePages(void* p, std::size_t size) noexcept;
  static std::size_t pageSize() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // the front bytes already given back, whole pages
};

}  // namespace iphelper::platform
