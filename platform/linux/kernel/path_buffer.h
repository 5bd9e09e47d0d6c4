#pragma once

// Internal: a path in a fixed-size buffer, built piece by piece with every
// length checked, so that no caller copies on a length it checked elsewhere.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace iphelper::platform::kernel {

template <std::size_t Capacity>
class PathBuffer {
 public:
  // Appends `piece`; a piece that does not fit (with the terminating NUL)
  // spoils the path for good.
  PathBuffer& append(std::string_view piece) {
    if (!ok_ || piece.size() >= Capacity - size_) {
      ok_ = false;
      return *this;
    }
    std::memcpy(text_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    text_[size_] = '\0';
    return *this;
  }
  // The NUL-terminated path, or nullptr when a piece did not fit.
  [[nodiscard]] const char* c_str() const { return ok_ ? text_ : nullptr; }

 private:
  char text_[Capacity] = {};
  std::size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace iphelper::platform::kernel
