#pragma once

// Internal to iphelper-stat, reachable by its tests: how its outputs write
// numbers and names, and the one writer through which every output reaches
// its sink.

#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace iphelper::stat {

// `value` in decimal, appended to `out`: an integer plain or with zeros in
// front to `width` digits, a floating-point number as the shortest text
// that reads back as it ("0.25").
template <class Number>
requires(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool> &&
         !std::is_same_v<Number, char>) void appendNumber(std::string& out, Number value,
                                                          std::size_t width = 0) {
  std::array<char, 32> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  const auto length = static_cast<std::size_t>(end - digits.data());
  if (length < width) out.append(width - length, '0');
  out.append(digits.data(), end);
}

template <class Number>
[[nodiscard]] std::string numberText(Number value) {
  std::string text;
  appendNumber(text, value);
  return text;
}

// The text of an empty cell of the table or field of a change line, so that
// every line has all its fields.
inline constexpr std::string_view noText = "-";
[[nodiscard]] inline std::string_view orDash(std::string_view text) noexcept {
  return text.empty() ? noText : text;
}

// The length of the UTF-8 sequence at the start of `bytes`: 1 to 4, or 0
// where no well-formed sequence starts there (a stray or cut-off byte, an
// overlong form, a surrogate, beyond U+10FFFF).
[[nodiscard]] std::size_t utf8Length(std::string_view bytes) noexcept;

// A name as a terminal shows it, so that a line stays one line and no byte
// of it reaches the terminal as a control: each C0 control, DEL, C1 control
// (U+0080 to U+009F, such as U+009B, a one-character CSI) and each byte that
// is not part of a UTF-8 character as \xNN, one per byte; the backslash
// itself as \\, so that a name spelt "\x0a" is not taken for a line feed;
// every other character as it is.
void appendEscapedName(std::string& out, std::string_view name);
[[nodiscard]] std::string escapedName(std::string_view name);

// A name as one field of the table or of a change line: escaped, "-" where
// empty, and between double quotes (a quote inside as \") where it holds a
// blank, starts with a quote or is "-" itself, so that the fields after it
// stay in place for awk, as ss quotes process names.
void appendFieldName(std::string& out, std::string_view name);
[[nodiscard]] std::string fieldName(std::string_view name);

// The columns that `text` (UTF-8, escaped) takes on a terminal: two for each
// wide East Asian character and emoji, none for combining marks and
// zero-width characters, one for every other character and for each byte
// that starts no UTF-8 character.
[[nodiscard]] std::size_t displayWidth(std::string_view text) noexcept;
// The columns that code point `c` takes: 0, 1 or 2.
[[nodiscard]] std::size_t codePointWidth(char32_t c) noexcept;
// The longest start of `text` that takes at most `columns` columns, whole
// characters only.
[[nodiscard]] std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept;
// The longest end of `text` that takes at most `columns` columns.
[[nodiscard]] std::string_view trailingColumns(std::string_view text, std::size_t columns) noexcept;

// Takes the output block by block; false stops it (the output has failed).
using BlockSink = std::function<bool(std::string_view block)>;

// The way every output of iphelper-stat reaches its sink: text appended a
// line at a time and handed over in blocks of about 64 KiB, each of whole
// lines, then the rest at the end. Once the sink has refused a block,
// nothing more goes to it. The sink must outlive the writer.
class BlockWriter {
 public:
  static constexpr std::size_t blockSize = std::size_t{64} << 10;

  explicit BlockWriter(const BlockSink& sink) : sink_(sink) { text_.reserve(blockSize + 1024); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The text not yet handed over: lines are appended here.
  [[nodiscard]] std::string& text() noexcept { return text_; }
  // After a whole line: hands the text over once it fills a block. False
  // once the sink has refused a block.
  bool lineEnd();
  // Appends `lines` (whole lines), handing over each block that they fill.
  bool write(std::string_view lines);
  // Hands over whatever is left. False where the sink has refused a block.
  bool finish();
  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  bool handOver(std::string_view block);

  const BlockSink& sink_;
  std::string text_;
  bool failed_ = false;
};

// The whole text that `write` writes, gathered.
[[nodiscard]] std::string wholeText(const std::function<void(BlockWriter&)>& write);

}  // namespace iphelper::stat
