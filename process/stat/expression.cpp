/*
 * Splits a filter's words into tokens, parses the tokens into a flat vector of nodes, and
 * evaluates those nodes against one connection. The parser's rules share one position in the
 * tokens and append each node after its operands, so the last node is the root, where evaluation
 * begins. State words make a separate set, tested before the nodes. A problem travels as text: the
 * rule that fails stores it and returns false, the rules above it return false too, and an empty
 * string at the end means success.
 */
#include "process/stat/expression.h"

#include <algorithm>
#include <array>

#include "process/stat/values.h"

namespace iphelper::stat {
namespace {

// A run of these bytes makes one token, so "dport>=:1024" splits into "dport", ">=" and ":1024".
constexpr std::string_view operatorBytes = "=!<>&|";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using Kind = Expression::Kind;
using Comparison = Expression::Comparison;

struct ComparisonWord {
  std::string_view word;
  Comparison comparison;
};
// ss's spellings of each comparison.
constexpr ComparisonWord comparisonWords[] = {
    {"=", Comparison::equal},
    {"==", Comparison::equal},
    {"eq", Comparison::equal},
    {"!=", Comparison::unequal},
    {"ne", Comparison::unequal},
    {"neq", Comparison::unequal},
    {"<", Comparison::less},
    {"lt", Comparison::less},
    {"<=", Comparison::lessOrEqual},
    {"le", Comparison::lessOrEqual},
    {">", Comparison::greater},
    {"gt", Comparison::greater},
    {">=", Comparison::greaterOrEqual},
    {"ge", Comparison::greaterOrEqual},
};

// The match is exact, case included. The result points into the static table; null tells side()
// and port() that the operator was left out, which is no error.
const ComparisonWord* comparisonOf(std::string_view token) {
  const auto* at = std::find_if(std::begin(comparisonWords), std::end(comparisonWords),
                                [token](const ComparisonWord& c) { return c.word == token; });
  return at == std::end(comparisonWords) ? nullptr : at;
}

bool isAnd(std::string_view t) { return t == "and" || t == "&&" || t == "&"; }
bool isOr(std::string_view t) { return t == "or" || t == "||" || t == "|"; }
bool isNot(std::string_view t) { return t == "not" || t == "!"; }
// states() takes each of these words but "state" as an exclusion, so a new spelling added here
// excludes unless that test changes too.
bool isStateWord(std::string_view t) { return t == "state" || t == "exclude" || t == "excl"; }

// ss's predicates that the tables cannot answer, with what to use instead.
struct Unanswerable {
  std::string_view word, answer;
};
// term() searches this after the words it knows, so that these get a reason of their own and not
// the general message about an unexpected argument.
constexpr Unanswerable unanswerable[] = {
    {"dev",
     "the tables do not say which device a socket is bound to; a link-local IPv6 side's "
     "interface is in its address (src '[fe80::1%eth0]')"},
    {"fwmark", "the tables do not hold a socket's mark"},
    {"cgroup", "the tables do not hold a socket's cgroup"},
    {"autobound", "the tables do not say whether the system chose a socket's port"},
};

// A recursive descent over the tokens, each rule a function.
class Parser {
 public:
  Parser(std::span<const std::string> tokens, const System& system, Expression& out)
      : tokens_(tokens), system_(system), out_(out) {}

  // Tokens that end after the state words are a complete filter: nodes stays empty, and matches()
  // then tests the state alone.
  std::string parse() {
    if (!states()) return problem_;
    if (at_ == tokens_.size()) return {};
    if (!list() || !problem_.empty()) return problem_;
    if (at_ != tokens_.size()) {
      // term() consumes the ')' of each '(' it opens, so one left here has no partner, as in
      // "dport = :22 )".
      if (tokens_[at_] == ")") return "')' without '('";
      return unexpected(tokens_[at_]);
    }
    return {};
  }

 private:
  bool fail(std::string problem) {
    // The first problem is kept. The result is false so that a rule can fail with one return
    // statement.
    if (problem_.empty()) problem_ = std::move(problem);
    return false;
  }

  static std::string unexpected(std::string_view token) {
    // A state word gets here when it follows a condition: in "dport = :22 state established",
    // list() takes "state" for the start of a second term.
    if (isStateWord(token)) {
      return quoted(token) +
             " comes before the conditions, as in ss: state established dport = :22";
    }
    return "unexpected argument " + quoted(token) +
           " (a filter's words: state, exclude, src, dst, sport, dport, and, or, not, '(', ')')";
  }

  // state NAME and exclude NAME, each in turn: the first state starts from
  // none, the first exclude from all.
  bool states() {
    while (at_ < tokens_.size() && isStateWord(tokens_[at_])) {
      const bool exclude = tokens_[at_] != "state";
      if (++at_ == tokens_.size())
        return fail(quoted(tokens_[at_ - 1]) + " needs a state (" + tokens_[at_ - 1] +
                    " established)");
      // From here at_ is past the name, so the message below finds the state word two tokens back.
      const std::string& name = tokens_[at_++];
      const std::optional<StateSet> named = parseStates(name);
      if (!named) return fail(tokens_[at_ - 2] + ": " + notAStateProblem(name));
      // An unset set means that no state word was given, and matches() then skips the state test.
      // A set that exclusions have emptied is still tested.
      if (!out_.states) {
        out_.states.emplace();
        // The set is dereferenced below, so this relies on parseStates() knowing the word "all".
        if (exclude) out_.states = parseStates("all");
      }
      if (exclude) {
        out_.states->remove(*named);
      } else {
        out_.states->add(*named);
      }
    }
    return true;
  }

  // Nodes refer to each other by index because push_back may move them all, which would break
  // pointers.
  std::size_t add(const Expression::Node& node) {
    out_.nodes.push_back(node);
    return out_.nodes.size() - 1;
  }

  // term { [and | or] term }, left to right.
  bool list() {
    if (!term()) return false;
    // Each rule appends its own node last, so the newest node is the root of the term just read.
    std::size_t left = out_.nodes.size() - 1;
    while (at_ < tokens_.size() && tokens_[at_] != ")") {
      Kind kind = Kind::conjunction;
      const std::string& joint = tokens_[at_];
      if (isAnd(joint) || isOr(joint)) {
        kind = isOr(joint) ? Kind::disjunction : Kind::conjunction;
        if (++at_ == tokens_.size() || tokens_[at_] == ")")
          return fail(quoted(joint) + " needs a condition on each side");
      }
      if (!term()) return false;
      Expression::Node node;
      node.kind = kind;
      node.left = left;
      // Taken before add(), which makes the joint itself the newest node. "and" binds no tighter
      // than "or": for "A or B and C", with one node per condition, A is 0, B is 1, "or" is 2 over
      // 0 and 1, C is 3 and "and" is 4 over 2 and 3, so it reads as (A or B) and C.
      node.right = out_.nodes.size() - 1;
      left = add(node);
    }
    return true;
  }

  // not term | ( list ) | predicate
  bool term() {
    if (at_ == tokens_.size()) return fail("the filter ends where a condition should follow");
    const std::string& token = tokens_[at_];
    // Negates the next term alone: in "not sport = :22 or dport = :80" the second condition stays
    // as it is.
    if (isNot(token)) {
      ++at_;
      if (!term()) return false;
      Expression::Node node;
      node.kind = Kind::negation;
      node.left = out_.nodes.size() - 1;
      add(node);
      return true;
    }
    if (token == "(") {
      ++at_;
      // Caught here, since list() would otherwise blame the ')' for having no '('.
      if (at_ < tokens_.size() && tokens_[at_] == ")") return fail("'( )' holds no condition");
      if (!list()) return false;
      if (at_ == tokens_.size()) return fail("'(' is not closed");
      // list() stops at the end or at a ')', and the end is ruled out above. Brackets add no node:
      // the root of the inner list is still the newest node, as the callers expect.
      ++at_;
      return true;
    }
    if (isAnd(token) || isOr(token)) return fail(quoted(token) + " needs a condition on each side");
    if (token == ")") return fail("')' without '('");
    if (token == "src" || token == "dst") return side(token == "src" ? Kind::src : Kind::dst);
    if (token == "sport" || token == "dport")
      return port(token == "sport" ? Kind::sport : Kind::dport);
    for (const auto& u : unanswerable)
      if (u.word == token) return fail(quoted(token) + " is not taken: " + std::string(u.answer));
    return fail(unexpected(token));
  }

  // src|dst [= | == | eq | != | ne | neq] HOST
  bool side(Kind kind) {
    const std::string& word = tokens_[at_++];
    bool negated = false;
    if (at_ < tokens_.size()) {
      if (const auto* c = comparisonOf(tokens_[at_]); c != nullptr) {
        if (c->comparison != Comparison::equal && c->comparison != Comparison::unequal)
          return fail(quoted(word + " " + tokens_[at_]) + ": an address takes = or != alone");
        negated = c->comparison == Comparison::unequal;
        ++at_;
      }
    }
    if (at_ == tokens_.size())
      return fail(quoted(word) + " needs an address (" + word + " 10.0.0.0/8, " + word +
                  " [::1]:22)");
    std::string_view host = tokens_[at_++];
    // ss's family before the address.
    for (const std::string_view family : {"inet:", "inet6:"})
      if (host.starts_with(family)) host.remove_prefix(family.size());
    Expression::Node node;
    node.kind = kind;
    if (std::string problem = parseSide(host, system_, node.address); !problem.empty())
      return fail(word + ": " + problem);
    add(node);
    if (negated) {
      Expression::Node no;
      no.kind = Kind::negation;
      no.left = out_.nodes.size() - 1;
      add(no);
    }
    return true;
  }

  // sport|dport [OP] [*:]:PORT, "*" for any
  bool port(Kind kind) {
    const std::string& word = tokens_[at_++];
    Expression::Node node;
    node.kind = kind;
    // Without an operator the node keeps its default comparison.
    if (at_ < tokens_.size()) {
      if (const auto* c = comparisonOf(tokens_[at_]); c != nullptr) {
        node.comparison = c->comparison;
        ++at_;
      }
    }
    if (at_ == tokens_.size()) return fail(quoted(word) + " needs a port (" + word + " = :22)");
    std::string_view text = tokens_[at_++];
    // Drops the star but keeps the colon: "*:22" becomes ":22", and "*:*" becomes ":*", which the
    // next test takes as any port.
    if (text.starts_with("*:")) text.remove_prefix(1);
    // For any port node.port stays unset, and holds() answers from the comparison alone.
    if (text == "*" || text == ":*") {
      if (node.comparison != Comparison::equal && node.comparison != Comparison::unequal)
        return fail(quoted(word) + ": '*' takes = or != alone");
    } else {
      std::uint16_t number = 0;
      if (std::string problem = parsePort(text, system_, number); !problem.empty())
        return fail(word + ": " + problem);
      node.port = number;
    }
    add(node);
    return true;
  }

  std::span<const std::string> tokens_;
  const System& system_;
  Expression& out_;
  // The next token to read. Each rule that succeeds leaves it just past what it has consumed.
  std::size_t at_ = 0;
  std::string problem_;
};

// The connection's port is on the left, so "dport > :1024" holds for a remote port of 1025 but not
// 1024.
bool compare(Comparison comparison, std::uint16_t value, std::uint16_t against) {
  switch (comparison) {
    case Comparison::equal: return value == against;
    case Comparison::unequal: return value != against;
    case Comparison::less: return value < against;
    case Comparison::lessOrEqual: return value <= against;
    case Comparison::greater: return value > against;
    case Comparison::greaterOrEqual: return value >= against;
  }
  return false;
}

// The endpoint as ss sees it: a side without peer is the any-address of the
// local side's family, port 0.
struct Sides {
  ipAddress localIP, remoteIP;
  std::uint16_t localPort, remotePort;
  std::uint32_t localScope, remoteScope;
};

// Operands come before their node in the vector, so each step goes to a lower index and the
// recursion ends.
bool holds(const Expression& e, std::size_t at, const Sides& s) {
  const Expression::Node& node = e.nodes[at];
  switch (node.kind) {
    case Kind::src: return node.address.matches(s.localIP, s.localPort, s.localScope);
    case Kind::dst: return node.address.matches(s.remoteIP, s.remotePort, s.remoteScope);
    case Kind::sport:
    case Kind::dport: {
      const std::uint16_t port = node.kind == Kind::sport ? s.localPort : s.remotePort;
      // Any port: "=" holds for each connection and "!=" for none.
      if (!node.port) return node.comparison == Comparison::equal;
      return compare(node.comparison, port, *node.port);
    }
    case Kind::negation: return !holds(e, node.left, s);
    case Kind::conjunction: return holds(e, node.left, s) && holds(e, node.right, s);
    case Kind::disjunction: return holds(e, node.left, s) || holds(e, node.right, s);
  }
  return false;
}

}  // namespace

std::vector<std::string> expressionTokens(std::span<const std::string> words) {
  std::vector<std::string> tokens;
  for (const std::string& word : words) {
    std::string token;
    bool operatorToken = false;
    // Counted anew for each word, so an unclosed '[' cannot affect the words after it.
    int brackets = 0;
    // Adds the token if it has any bytes, so a run of blanks yields nothing. The clear() is needed
    // since a moved-from string has no specified content.
    const auto end = [&] {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    };
    for (const char c : word) {
      if (brackets == 0 && isBlank(c)) {
        end();
        continue;
      }
      if (brackets == 0 && (c == '(' || c == ')')) {
        end();
        tokens.emplace_back(1, c);
        continue;
      }
      const bool op = brackets == 0 && operatorBytes.find(c) != std::string_view::npos;
      // A change between operator bytes and others ends the token, which splits "dport=:22"
      // without blanks.
      if (!token.empty() && op != operatorToken) end();
      operatorToken = op;
      // Counted after the tests above, so that bytes up to the closing bracket stay in the token.
      // A ']' that closes nothing is an ordinary byte.
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      token += c;
    }
    end();
  }
  return tokens;
}

// The comparisons belong here because in "dport = 5" the number follows the "=", not "dport".
bool takesValue(std::string_view token) noexcept {
  return token == "src" || token == "dst" || token == "sport" || token == "dport" ||
         isStateWord(token) || comparisonOf(token) != nullptr;
}

std::string parseExpression(std::span<const std::string> tokens, const System& system,
                            Expression& expression) {
  // Clears what an earlier parse left. After a failure the expression may hold part of the filter,
  // so it is of use only when the result is empty.
  expression = {};
  // The parse and the evaluation recurse as deep as the filter nests.
  constexpr std::size_t mostTokens = 4096;
  // Checked before parsing. Length counts as well as brackets: a flat chain of conditions is read
  // in a loop, but holds() descends through its left operands, one level for each joint.
  if (tokens.size() > mostTokens) return "the filter has more than 4096 words";
  return Parser(tokens, system, expression).parse();
}

bool Expression::matches(const connectionEntry& entry) const noexcept {
  const Endpoint e{&entry, nullptr};
  if (states) {
    // Only TCP entries have their own state used. The others count as established with a peer and
    // closed without one, so "state established" also selects a UDP socket that has a peer.
    const TcpState state = entry.Protocol() == TCP ? entry.State()
                           : e.hasPeer()           ? TcpState::Established
                                                   : TcpState::Closed;
    if (!states->contains(state)) return false;
  }
  if (nodes.empty()) return true;
  Sides sides{entry.LocalIP(),    entry.RemoteIP(),     entry.LocalPort(),
              entry.RemotePort(), entry.LocalScopeId(), entry.RemoteScopeId()};
  if (!e.hasPeer()) {
    const std::array<std::uint8_t, 16> zeros{};
    sides.remoteIP = ipAddress(zeros.data(), entry.LocalIP().size());
    sides.remotePort = 0;
    sides.remoteScope = 0;
  }
  return holds(*this, nodes.size() - 1, sides);
}

}  // namespace iphelper::stat
