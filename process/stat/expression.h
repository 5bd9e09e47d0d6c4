#pragma once

// Internal to iphelper-stat's option parser, reachable by its tests: the ss
// filter expression that may follow the options ("state established '(
// dport = :22 or sport = :22 )'"), read from the words that are no option.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The tokens of the words, as ss splits its filter: at blanks, with '(',
// ')' and the operators (=, ==, !=, <, <=, >, >=, !, &, &&, |, ||) apart
// even where they touch a word ("(dport>=:1024)"), but inside brackets.
[[nodiscard]] std::vector<std::string> expressionTokens(std::span<const std::string> words);

// True where `token` takes the token after it as its value (src, sport,
// state, =, <, ...): a number after it is no interval.
[[nodiscard]] bool takesValue(std::string_view token) noexcept;

// The expression of `tokens` into `expression`: "" or why not, for a usage
// line. Names in it (services, interfaces) are looked up through `system`.
[[nodiscard]] std::string parseExpression(std::span<const std::string> tokens, const System& system,
                                          Expression& expression);

}  // namespace iphelper::stat
