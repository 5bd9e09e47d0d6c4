#pragma once

// Errorf, which builds the module's error texts.

#include <initializer_list>
#include <string>
#include <string_view>

#include <iphelper/error.h>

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
