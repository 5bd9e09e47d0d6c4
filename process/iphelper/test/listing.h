#pragma once

// The listing command's run: one handle, the four tables in a fixed order
// under fixed headings, and the first error as the failure report.

#include <string_view>

#include <iphelper/iphelper.h>

namespace iphelper {

// Where the listing writes. Each call hands over one complete text.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Lists the tables of the handle that `opened` holds on `out` and returns the
// exit status: 0 after all four tables, 2 after writing "panic: " and the
// first error's text to `err`.
[[nodiscard]] int runListing(const Opened& opened, TextSink& out, TextSink& err);

}  // namespace iphelper
