/*
 * Builds an error's text in one pass over the format; inserted arguments are not rescanned, so a
 * "%s" inside one stays literal.
 */
#include "platform/error.h"

namespace iphelper::platform {

Error Errorf(std::string_view format, std::initializer_list<ErrorArg> args) {
  std::string text;
  text.reserve(format.size() + 64);
  const auto* next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The length check keeps a final "%" from reading past the view.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != args.end()) {
      text += next->text();
      ++next;
      // Steps onto the 's'; the loop's own increment then passes it.
      ++i;
    } else {
      text += format[i];
    }
  }
  return Error(std::move(text));
}

}  // namespace iphelper::platform
