#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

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

namespace iphelper::platform {

// One argument of Errorf: a text, or an error standing for its own text.
class ErrorArg {
 public:
  ErrorArg(std::string_view text) : text_(text) {}    // NOLINT: implicit by design
  ErrorArg(const char* text) : text_(text) {}         // NOLINT
  ErrorArg(const std::string& text) : text_(text) {}  // NOLINT
  ErrorArg(const Error& err) : text_(err.text()) {}   // NOLINT
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// A new error whose text is `format` with each "%s" replaced, in order, by the
// text of the next argument. A "%s" beyond the arguments stays as it is.
[[nodiscard]] Error Errorf(std::string_view format, std::initializer_list<ErrorArg> args);

}  // namespace iphelper::platform
