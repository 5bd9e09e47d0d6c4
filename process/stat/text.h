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

// A name as a terminal shows it: each control character and DEL as \xNN, so
// that a line stays one line; every other byte as it is.
void appendEscapedName(std::string& out, std::string_view name);
[[nodiscard]] std::string escapedName(std::string_view name);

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
