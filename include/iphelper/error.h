#pragma once

// The error value of every operation that can fail.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace iphelper {

// An error value: a message text and nothing else. A default-constructed Error
// is no error. Copies are the same error value and compare equal; two errors
// made separately compare unequal even when their texts are equal.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this is an error, false for success.
  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The message text; empty for success.
  [[nodiscard]] std::string_view text() const noexcept {
    return text_ ? std::string_view(*text_) : std::string_view();
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace iphelper
