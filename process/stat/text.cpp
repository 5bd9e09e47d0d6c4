/*
 * Escapes names for output, measures and cuts text by terminal columns, and gathers lines into
 * blocks for a sink. Escaping and measuring both step through text with utf8Length, which decides
 * where a character ends; what it accepts is decoded and, for a width, looked up in two range
 * tables. BlockWriter holds the text not yet sent and a failure flag that is never reset. Its
 * callers append a line, call lineEnd after it and finish at the end, without which the last
 * partial block is not handed over.
 */
#include "process/stat/text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

namespace iphelper::stat {
namespace {

constexpr char hex[] = "0123456789abcdef";

// The byte must be unsigned: a negative char shifted right would index before the start of the
// digits.
void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t codePointAt(const char* at, std::size_t length) noexcept {
  const auto byte = [at](std::size_t i) { return static_cast<unsigned char>(at[i]); };
  // The mask below would be 0x3f for length 1 and turn 'A' (0x41) into 0x01, so ASCII returns
  // here.
  if (length == 1) return byte(0);
  // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For c3 a9
  // it leaves 3, and 3 << 6 | 0x29 gives U+00E9.
  char32_t c = byte(0) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (byte(i) & 0x3f);
  return c;
}

// Both ends belong to the range. The tables of these must stay sorted and free of overlaps within
// themselves, because inRanges searches them by halving.
struct Range {
  char32_t first, last;
};

// Characters that take no column: combining marks, zero-width spaces and
// joiners, variation selectors, Hangul's medial and final jamo.
constexpr Range zeroWidth[] = {
    {0x0300, 0x036f},   {0x0483, 0x0489},   {0x0591, 0x05bd},   {0x05bf, 0x05bf},
    {0x05c1, 0x05c2},   {0x05c4, 0x05c5},   {0x05c7, 0x05c7},   {0x0610, 0x061a},
    {0x064b, 0x065f},   {0x0670, 0x0670},   {0x06d6, 0x06dc},   {0x06df, 0x06e4},
    {0x06e7, 0x06e8},   {0x06ea, 0x06ed},   {0x0900, 0x0902},   {0x093a, 0x093a},
    {0x093c, 0x093c},   {0x0941, 0x0948},   {0x094d, 0x094d},   {0x0951, 0x0957},
    {0x0e31, 0x0e31},   {0x0e34, 0x0e3a},   {0x0e47, 0x0e4e},   {0x1160, 0x11ff},
    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x20d0, 0x20ff},   {0x302a, 0x302d},   {0x3099, 0x309a},
    {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},   {0x1f3fb, 0x1f3ff},
    {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xe0100, 0xe01ef},
};

// Characters that take two columns: East Asian wide and full-width ones, and
// the emoji shown as pictures by default.
constexpr Range doubleWidth[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x23f0, 0x23f0},   {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
    {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26ce, 0x26ce},
    {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
    {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27b0, 0x27b0},   {0x27bf, 0x27bf},
    {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},
    {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
    {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4},
    {0x17000, 0x18cff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf},
    {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f320},
    {0x1f32d, 0x1f335}, {0x1f337, 0x1f37c}, {0x1f37e, 0x1f393}, {0x1f3a0, 0x1f3ca},
    {0x1f3cf, 0x1f3d3}, {0x1f3e0, 0x1f3f0}, {0x1f3f4, 0x1f3f4}, {0x1f3f8, 0x1f43e},
    {0x1f440, 0x1f440}, {0x1f442, 0x1f4fc}, {0x1f4ff, 0x1f53d}, {0x1f54b, 0x1f54e},
    {0x1f550, 0x1f567}, {0x1f57a, 0x1f57a}, {0x1f595, 0x1f596}, {0x1f5a4, 0x1f5a4},
    {0x1f5fb, 0x1f64f}, {0x1f680, 0x1f6c5}, {0x1f6cc, 0x1f6cc}, {0x1f6d0, 0x1f6d2},
    {0x1f6d5, 0x1f6d7}, {0x1f6dc, 0x1f6df}, {0x1f6eb, 0x1f6ec}, {0x1f6f4, 0x1f6fc},
    {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0}, {0x1f90c, 0x1f93a}, {0x1f93c, 0x1f945},
    {0x1f947, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

bool inRanges(std::span<const Range> ranges, char32_t c) noexcept {
  // Finds the first range that starts after `c`, so only the one before it can hold `c`. For
  // U+0400 in zeroWidth that is 0x0300 to 0x036f, which ends too early: false. A `c` below the
  // first range has no range before it.
  const auto at = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t value, const Range& r) { return value < r.first; });
  return at != ranges.begin() && c <= std::prev(at)->last;
}

// Calls `f(character, width)` on each character of `text`: a UTF-8 sequence
// whole, a byte that starts none alone with width 1.
template <class F>
void forEachCharacter(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t length = utf8Length(text);
    // At least one byte is taken, or a malformed byte would keep the loop here for ever.
    const std::size_t taken = length == 0 ? 1 : length;
    const std::size_t width = length == 0 ? 1 : codePointWidth(codePointAt(text.data(), length));
    if (!f(text.substr(0, taken), width)) return;
    text.remove_prefix(taken);
  }
}

}  // namespace

std::size_t utf8Length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const auto at = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Narrowed below for four lead bytes; later bytes have the full range.
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  // c0 and c1 are left out, as they could only begin overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // e0 a0 80 is U+0800, the first character that needs three bytes; a lower second byte would be
    // overlong.
    if (lead == 0xe0) low = 0xa0;
    // ed 9f bf is U+D7FF, the last character before the surrogates.
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // f0 90 80 80 is U+10000, the first that needs four bytes.
    if (lead == 0xf0) low = 0x90;
    // f4 8f bf bf is U+10FFFF, the last code point.
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size is tested first, so that a sequence cut off at the end is not read past.
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return length;
}

void appendEscapedName(std::string& out, std::string_view name) {
  while (!name.empty()) {
    const std::size_t length = utf8Length(name);
    const auto byte = static_cast<unsigned char>(name.front());
    // Length 0 is tested before any decoding. Two-byte sequences start at U+0080, so those below
    // U+00A0 are the C1 controls: c2 9b becomes \xc2\x9b.
    if (length == 0 || byte < 0x20 || byte == 0x7f ||
        (length == 2 && codePointAt(name.data(), 2) < 0xa0)) {
      // A byte of no character, or each byte of a control.
      for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i)
        appendHexByte(out, static_cast<unsigned char>(name[i]));
      name.remove_prefix(std::max<std::size_t>(length, 1));
      continue;
    }
    if (byte == '\\') out += '\\';
    out.append(name.substr(0, length));
    name.remove_prefix(length);
  }
}

std::string escapedName(std::string_view name) {
  std::string text;
  appendEscapedName(text, name);
  return text;
}

void appendFieldName(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += noText;
    return;
  }
  // Only the blank is searched for, since a tab or line feed comes out escaped. A quote further
  // inside, as in a"b, needs no quoting by itself.
  const bool quoted =
      name.find(' ') != std::string_view::npos || name.front() == '"' || name == noText;
  if (!quoted) {
    appendEscapedName(out, name);
    return;
  }
  out += '"';
  // Escapes the pieces between quotes and writes \" itself, because appendEscapedName would double
  // that backslash: a "b becomes "a \"b".
  for (std::size_t quote = name.find('"'); !name.empty(); quote = name.find('"')) {
    appendEscapedName(out, name.substr(0, quote));
    if (quote == std::string_view::npos) break;
    out += "\\\"";
    name.remove_prefix(quote + 1);
  }
  out += '"';
}

std::string fieldName(std::string_view name) {
  std::string text;
  appendFieldName(text, name);
  return text;
}

std::size_t codePointWidth(char32_t c) noexcept {
  if (c < 0x300) return 1;
  // Must come before the wide table, which also covers some of these characters, such as U+3099
  // and U+1F3FB.
  if (inRanges(zeroWidth, c)) return 0;
  return inRanges(doubleWidth, c) ? 2 : 1;
}

std::size_t displayWidth(std::string_view text) noexcept {
  // ASCII, nearly every cell: a column a byte, without decoding.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text.size();
  std::size_t width = 0;
  forEachCharacter(text, [&width](std::string_view, std::size_t w) {
    width += w;
    return true;
  });
  return width;
}

std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept {
  std::size_t used = 0, bytes = 0;
  forEachCharacter(text, [&](std::string_view character, std::size_t w) {
    // Stops at the first character that does not fit: with 3 columns, two wide characters give
    // only the first. Zero-width characters still fit when the columns are used up, so a combining
    // mark stays with its base.
    if (used + w > columns) return false;
    used += w;
    bytes += character.size();
    return true;
  });
  return text.substr(0, bytes);
}

std::string_view trailingColumns(std::string_view text, std::size_t columns) noexcept {
  // The widths from each character to the end, found from the start.
  std::size_t total = displayWidth(text), start = 0;
  forEachCharacter(text, [&](std::string_view character, std::size_t w) {
    // Drops characters from the front until the rest fits; a wide one may leave a column unused.
    if (total <= columns) return false;
    total -= w;
    start += character.size();
    return true;
  });
  return text.substr(start);
}

bool BlockWriter::handOver(std::string_view block) {
  // An empty block is not passed to the sink and counts as success unless an earlier one was
  // refused.
  if (!failed_ && !block.empty() && !sink_(block)) failed_ = true;
  return !failed_;
}

bool BlockWriter::lineEnd() {
  // Tested only after a line is added, so a block may exceed blockSize by part of its last line
  // but does not split it.
  if (text_.size() < blockSize) return !failed_;
  const bool handed = handOver(text_);
  // Cleared after a refusal too, so that unsent text does not pile up.
  text_.clear();
  return handed;
}

bool BlockWriter::write(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    // Takes the line feed along; a last piece without one is appended as it is.
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    text_.append(lines.substr(0, length));
    lines.remove_prefix(length);
    if (!lineEnd()) return false;
  }
  return !failed_;
}

bool BlockWriter::finish() {
  const bool handed = handOver(text_);
  text_.clear();
  return handed;
}

std::string wholeText(const std::function<void(BlockWriter&)>& write) {
  std::string text;
  // Needs to be a named BlockSink: the writer keeps only a reference, and a lambda passed directly
  // would become a temporary that dies before the first write.
  const BlockSink gather = [&text](std::string_view block) {
    text += block;
    return true;
  };
  BlockWriter writer(gather);
  write(writer);
  (void)writer.finish();
  return text;
}

}  // namespace iphelper::stat
