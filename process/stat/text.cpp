#include "process/stat/text.h"

namespace iphelper::stat {

void appendEscapedName(std::string& out, std::string_view name) {
  constexpr char hex[] = "0123456789abcdef";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::string escapedName(std::string_view name) {
  std::string text;
  appendEscapedName(text, name);
  return text;
}

bool BlockWriter::handOver(std::string_view block) {
  if (!failed_ && !block.empty() && !sink_(block)) failed_ = true;
  return !failed_;
}

bool BlockWriter::lineEnd() {
  if (text_.size() < blockSize) return !failed_;
  const bool handed = handOver(text_);
  text_.clear();
  return handed;
}

bool BlockWriter::write(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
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
