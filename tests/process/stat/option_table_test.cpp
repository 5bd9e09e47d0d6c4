// iphelper-stat's option table against everything that lists its options:
// the parser, --help, the manual page (its synopsis and its OPTIONS) and
// the bash completion.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/stat/option_table.h"
#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

std::string fileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), {}};
}

// The part of `text` from the line `from` to the line `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  const auto start = text.find("\n" + from + "\n");
  const auto end = text.find("\n" + to + "\n", start);
  EXPECT_NE(start, std::string::npos) << from;
  EXPECT_NE(end, std::string::npos) << to;
  return text.substr(start, end - start);
}

// The options that a text names, as "-x" for each letter of a group of
// short options and "--name" for a long one. The manual's "\-" is "-".
std::set<std::string> namedIn(std::string text) {
  for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
    text.erase(at, 1);
  std::set<std::string> named;
  const auto partOfWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  for (std::size_t i = 0; i < text.size();) {
    if (!partOfWord(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && partOfWord(text[end])) ++end;
    const std::string word = text.substr(i, end - i);
    i = end;
    if (word.starts_with("--") && word.size() > 2) {
      named.insert(word);
    } else if (word.starts_with("-") && word.size() > 1 && word[1] != '-') {
      for (const char letter : word.substr(1)) named.insert(std::string{'-', letter});
    }
  }
  return named;
}

// The forms of an option: "-x" and "--name", where it has them.
std::vector<std::string> formsOf(const OptionSpec& o) {
  std::vector<std::string> forms;
  if (o.letter != 0) forms.push_back(std::string{'-', o.letter});
  if (!o.name.empty()) forms.push_back("--" + std::string(o.name));
  return forms;
}

// The words of the completion's `local NAME="..."`.
std::set<std::string> completionList(const std::string& completion, const std::string& name) {
  const std::string start = "local " + name + "=\"";
  const auto at = completion.find(start);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return {};
  const auto from = at + start.size();
  const std::string words = completion.substr(from, completion.find('"', from) - from);
  std::set<std::string> list;
  std::size_t i = 0;
  while (i < words.size()) {
    const auto end = words.find_first_of(" \n", i);
    if (end != i) list.insert(words.substr(i, end - i));
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return list;
}

TEST(StatOptionTable, EachOptionIsParsedHelpedInTheManualAndCompleted) {
  const std::string help = helpText();
  const std::string manual = fileText(IPHELPER_STAT_MANUAL);
  const std::set<std::string> synopsis =
      namedIn(section(manual, ".SH SYNOPSIS", ".SH DESCRIPTION"));
  const std::set<std::string> described = namedIn(section(manual, ".SH OPTIONS", ".SH OUTPUT"));
  const std::string completion = fileText(IPHELPER_STAT_COMPLETION);
  const std::set<std::string> valued = completionList(completion, "valued");
  const std::set<std::string> flags = completionList(completion, "flags");

  std::set<std::string> all, takingValues, others;
  for (const OptionSpec& o : optionTable) {
    const std::vector<std::string> forms = formsOf(o);
    SCOPED_TRACE(forms.back());
    ASSERT_FALSE(forms.empty());
    ASSERT_FALSE(o.help.empty());
    // Parsed: a value where it takes one, none where it does not.
    std::vector<std::string> args = {"iphelper-stat", forms.back()};
    if (o.takes == Takes::each || o.takes == Takes::once) args.emplace_back("x");
    if (o.takes == Takes::nothing && !o.name.empty()) args.back() += "=1";
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) argv.push_back(arg.c_str());
    const ParsedOptions parsed = parseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(parsed.error.find("unknown option") != std::string::npos) << parsed.error;
    if (o.takes == Takes::nothing && !o.name.empty()) {
      EXPECT_NE(parsed.error.find("takes no value"), std::string::npos) << parsed.error;
    }
    // Helped: its forms on a line of their own, with its value's name.
    std::string line = o.letter != 0 ? "  -" + std::string(1, o.letter) : "    ";
    if (!o.name.empty()) line += (o.letter != 0 ? ", --" : "  --") + std::string(o.name);
    if (!o.value.empty()) line += o.takes == Takes::optional ? " [" : " ";
    EXPECT_NE(help.find("\n" + line + std::string(o.value)), std::string::npos) << help;
    // In the manual: in the synopsis by some form, and each form under OPTIONS.
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(),
                            [&synopsis](const std::string& f) { return synopsis.contains(f); }));
    for (const auto& form : forms) {
      EXPECT_TRUE(described.contains(form)) << form;
      all.insert(form);
    }
    (o.takes == Takes::each || o.takes == Takes::once ? takingValues : others)
        .insert(forms.begin(), forms.end());
  }
  // Nothing that the table lacks.
  for (const auto& form : synopsis) EXPECT_TRUE(all.contains(form)) << "synopsis: " << form;
  EXPECT_EQ(valued, takingValues);
  EXPECT_EQ(flags, others);
}

}  // namespace
}  // namespace iphelper::stat
