#include "engine/shaders/shader_bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

enum class TokKind : uint8_t { Ident, Number, Punct, MacroEnd };

// A token by its interned text; a MacroEnd token marks where a macro's expansion
// ends in the input (its id is the macro's name), so the macro is enabled again
// once it is read, as the compiler's preprocessor pops the expansion.
struct Tok {
  uint32_t id = 0;
  TokKind kind = TokKind::Punct;
};

class Names {
 public:
  uint32_t intern(std::string_view text) {
    auto [it, added] = ids_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
    if (added) texts_.push_back(it->first);
    return it->second;
  }
  const std::string& text(uint32_t id) const { return texts_[id]; }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> texts_;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments become one space and continued lines are joined, as the compiler reads
// them; the result is split into lines.
std::vector<std::string> clean_lines(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      i += text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n' ? 2 : 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      clean += ' ';
      continue;
    }
    clean += c;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= clean.size()) {
    const std::size_t end = clean.find('\n', start);
    lines.push_back(clean.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void tokenize(std::string_view line, Names& names, std::vector<Tok>* out) {
  static constexpr std::string_view kPairs[] = {"##", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    TokKind kind = TokKind::Punct;
    if (ident_start(c)) {
      while (i < line.size() && ident_char(line[i])) ++i;
      kind = TokKind::Ident;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])))) {
      ++i;
      while (i < line.size() && (ident_char(line[i]) || line[i] == '.' ||
                                 ((line[i] == '+' || line[i] == '-') && (line[i - 1] == 'e' || line[i - 1] == 'E')))) {
        ++i;
      }
      kind = TokKind::Number;
    } else {
      i += 1;
      for (std::string_view pair : kPairs) {
        if (line.substr(start, 2) == pair) {
          i = start + 2;
          break;
        }
      }
    }
    out->push_back(Tok{names.intern(line.substr(start, i - start)), kind});
  }
}

struct Macro {
  bool function_like = false;
  std::vector<uint32_t> params;
  std::vector<Tok> body;
  bool busy = false;  // its expansion is being read
};

// Runs the macro language of one text and counts its work; fails (with a reason)
// past the budget.
class Expander {
 public:
  explicit Expander(Names& names) : names_(names) {
    for (const char* p : {"(", ")", ",", "##", "defined"}) names_.intern(p);
  }

  bool failed() const { return !reason.empty(); }
  bool is(const Tok& t, const char* text) const { return t.kind != TokKind::MacroEnd && names_.text(t.id) == text; }
  Macro* find(uint32_t id) {
    auto it = macros.find(id);
    return it == macros.end() ? nullptr : &it->second;
  }

  // Expands `in` completely, appending the result to `out` when given.
  void expand(std::deque<Tok>& in, std::vector<Tok>* out, int depth) {
    while (!in.empty() && charge(1)) {
      const Tok t = in.front();
      in.pop_front();
      if (t.kind == TokKind::MacroEnd) {
        end_expansion(t.id);
        continue;
      }
      Macro* m = t.kind == TokKind::Ident ? find(t.id) : nullptr;
      if (!m || m->busy) {
        if (out) out->push_back(t);
        continue;
      }
      if (!m->function_like) {
        push_expansion(in, t.id, m, m->body);
        continue;
      }
      // A function-like macro is called only when "(" follows; the ends of
      // expansions passed on the way end as they do for the compiler.
      while (!in.empty() && in.front().kind == TokKind::MacroEnd) {
        end_expansion(in.front().id);
        in.pop_front();
      }
      std::vector<std::vector<Tok>> args;
      if (in.empty() || !is(in.front(), "(") || !collect_arguments(in, &args)) {
        if (out) out->push_back(t);
        continue;
      }
      if (failed()) return;
      if (m->params.empty() && args.size() == 1 && args[0].empty()) args.clear();
      if (depth >= kShaderMaxMacroArgumentDepth) {
        fail(fmt::format("its macro calls nest more than {0} deep in their arguments", kShaderMaxMacroArgumentDepth));
        return;
      }
      std::vector<std::vector<Tok>> expanded(args.size());
      for (std::size_t a = 0; a < args.size() && !failed(); ++a) {
        std::deque<Tok> arg(args[a].begin(), args[a].end());
        expand(arg, &expanded[a], depth + 1);
      }
      if (failed()) return;
      push_expansion(in, t.id, m, substitute(*m, args, expanded));
    }
  }

  std::unordered_map<uint32_t, Macro> macros;
  std::string reason;

 private:
  bool charge(uint64_t tokens) {
    work_ += tokens;
    if (work_ > kShaderMaxMacroWork) {
      fail(fmt::format("its macros expand past {0} tokens", kShaderMaxMacroWork));
    }
    return !failed();
  }
  void fail(std::string why) {
    if (reason.empty()) reason = std::move(why);
  }
  void end_expansion(uint32_t id) {
    if (Macro* m = find(id)) m->busy = false;
  }
  void push_expansion(std::deque<Tok>& in, uint32_t id, Macro* m, const std::vector<Tok>& tokens) {
    if (!charge(tokens.size())) return;
    m->busy = true;
    in.push_front(Tok{id, TokKind::MacroEnd});
    in.insert(in.begin(), tokens.begin(), tokens.end());
  }
  // Reads "( ... )" from the front of `in` into comma-separated arguments. False
  // when the input ends before the closing parenthesis.
  bool collect_arguments(std::deque<Tok>& in, std::vector<std::vector<Tok>>* args) {
    in.pop_front();
    args->assign(1, {});
    int nesting = 0;
    while (!in.empty() && charge(1)) {
      const Tok a = in.front();
      in.pop_front();
      if (a.kind == TokKind::MacroEnd) {
        end_expansion(a.id);
        continue;
      }
      if (is(a, "(")) {
        ++nesting;
      } else if (is(a, ")")) {
        if (nesting == 0) return true;
        --nesting;
      } else if (is(a, ",") && nesting == 0) {
        args->emplace_back();
        continue;
      }
      args->back().push_back(a);
    }
    return failed();
  }
  std::vector<Tok> substitute(const Macro& m, const std::vector<std::vector<Tok>>& args,
                              const std::vector<std::vector<Tok>>& expanded) {
    std::vector<Tok> result;
    const std::vector<Tok>& body = m.body;
    for (std::size_t k = 0; k < body.size() && !failed(); ++k) {
      int param = -1;
      for (std::size_t p = 0; p < m.params.size() && body[k].kind == TokKind::Ident; ++p) {
        if (m.params[p] == body[k].id) param = static_cast<int>(p);
      }
      if (param < 0) {
        result.push_back(body[k]);
        continue;
      }
      if (static_cast<std::size_t>(param) >= args.size()) continue;
      // Operands of "##" are taken as written, others expanded first.
      const bool pasted = (k > 0 && is(body[k - 1], "##")) || (k + 1 < body.size() && is(body[k + 1], "##"));
      const std::vector<Tok>& source = pasted ? args[param] : expanded[param];
      if (!charge(source.size())) break;
      result.insert(result.end(), source.begin(), source.end());
    }
    std::vector<Tok> pasted;
    for (std::size_t k = 0; k < result.size(); ++k) {
      if (is(result[k], "##") && !pasted.empty() && k + 1 < result.size()) {
        const std::string joined = names_.text(pasted.back().id) + names_.text(result[k + 1].id);
        pasted.back() = Tok{names_.intern(joined), ident_start(joined[0]) ? TokKind::Ident : TokKind::Number};
        ++k;
        continue;
      }
      pasted.push_back(result[k]);
    }
    return pasted;
  }

  Names& names_;
  uint64_t work_ = 0;
};

// Integer evaluation of a "#if" expression whose macros were expanded and whose
// "defined" operators were replaced; identifiers left count 0. The arithmetic is
// the compiler's: 32-bit signed integers that wrap, literals cut to 32 bits (so
// 0x80000000 is negative), shift counts taken modulo 32. A text can choose its
// branch by an overflow, so any other width would follow the wrong branch.
class Condition {
 public:
  Condition(const std::vector<Tok>& tokens, const Names& names) : t_(tokens), names_(names) {}
  // The value, or nothing when the expression does not parse. An expression
  // nesting past kShaderMaxConditionDepth does not parse and sets too_deep().
  bool evaluate(bool* value) {
    const int32_t v = ternary();
    *value = v != 0;
    return !error_ && i_ == t_.size();
  }
  bool too_deep() const { return too_deep_; }

 private:
  const std::string* peek() const { return i_ < t_.size() ? &names_.text(t_[i_].id) : nullptr; }
  bool accept(const char* op) {
    if (peek() && *peek() == op) {
      ++i_;
      return true;
    }
    return false;
  }
  static int precedence(const std::string& op) {
    static const std::unordered_map<std::string, int> kLevels = {
        {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5}, {"==", 6}, {"!=", 6}, {"<", 7},  {">", 7},
        {"<=", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9}, {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
    auto it = kLevels.find(op);
    return it == kLevels.end() ? 0 : it->second;
  }
  static int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
  // Counts one level of the recursion for its lifetime: each operand
  // (unary(): its parentheses and unary operators) and each "?". `entered()` is
  // false past the limit, and the expression is then refused: a few hundred
  // bytes of text expanded by macros could otherwise nest deep enough to run any
  // stack out.
  class Level {
   public:
    explicit Level(Condition& c) : c_(c) { ++c_.depth_; }
    ~Level() { --c_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool entered() {
      if (c_.depth_ <= kShaderMaxConditionDepth) return true;
      c_.error_ = true;
      c_.too_deep_ = true;
      return false;
    }

   private:
    Condition& c_;
  };
  int32_t ternary() {
    const int32_t c = binary(1);
    if (error_ || !accept("?")) return c;
    Level level(*this);
    if (!level.entered()) return 0;
    const int32_t a = ternary();
    if (!accept(":")) error_ = true;
    if (error_) return 0;
    const int32_t b = ternary();
    return c ? a : b;
  }
  int32_t binary(int min_level) {
    int32_t lhs = unary();
    while (!error_ && peek()) {
      const std::string op = *peek();
      const int level = precedence(op);
      if (level == 0 || level < min_level) break;
      ++i_;
      const int32_t rhs = binary(level + 1);
      lhs = apply(op, lhs, rhs);
    }
    return lhs;
  }
  int32_t apply(const std::string& op, int32_t a, int32_t b) {
    const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    if (op == "||") return (a || b) ? 1 : 0;
    if (op == "&&") return (a && b) ? 1 : 0;
    if (op == "|") return wrap(ua | ub);
    if (op == "^") return wrap(ua ^ ub);
    if (op == "&") return wrap(ua & ub);
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
    if (op == "<<") return wrap(ua << (ub & 31u));
    if (op == ">>") return a >> (ub & 31u);
    if (op == "+") return wrap(ua + ub);
    if (op == "-") return wrap(ua - ub);
    if (op == "*") return wrap(ua * ub);
    if (b == 0) {
      error_ = true;
      return 0;
    }
    if (a == INT32_MIN && b == -1) return op == "/" ? INT32_MIN : 0;
    return op == "/" ? a / b : a % b;
  }
  int32_t unary() {
    Level level(*this);
    if (!level.entered()) return 0;
    if (accept("!")) return !unary();
    if (accept("~")) return wrap(~static_cast<uint32_t>(unary()));
    if (accept("-")) return wrap(0u - static_cast<uint32_t>(unary()));
    if (accept("+")) return unary();
    if (accept("(")) {
      const int32_t v = ternary();
      if (!accept(")")) error_ = true;
      return v;
    }
    if (i_ >= t_.size()) {
      error_ = true;
      return 0;
    }
    const Tok& t = t_[i_++];
    if (t.kind == TokKind::Ident) return 0;
    if (t.kind != TokKind::Number) {
      error_ = true;
      return 0;
    }
    std::string digits = names_.text(t.id);
    while (!digits.empty() &&
           (digits.back() == 'u' || digits.back() == 'U' || digits.back() == 'l' || digits.back() == 'L')) {
      digits.pop_back();
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
    if (!end || *end != '\0') error_ = true;
    return wrap(static_cast<uint32_t>(v));
  }

  const std::vector<Tok>& t_;
  const Names& names_;
  std::size_t i_ = 0;
  bool error_ = false;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Sizes the structs and interface blocks of the expanded text as trees of their
// members; fails past the limit, naming the struct or block.
bool struct_sizes_within_bounds(const std::vector<Tok>& toks, const Names& names, std::string* reason) {
  const auto text = [&](std::size_t i) -> const std::string& { return names.text(toks[i].id); };
  // Struct sizes by scope, as the compiler resolves type names: a struct declared
  // inside braces (a function body, a block of statements) hides an outer one of
  // the same name until its scope closes, and only there.
  std::vector<std::unordered_map<uint32_t, uint64_t>> scopes(1);
  const auto size_of = [&](uint32_t id) -> std::optional<uint64_t> {
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
      auto it = scope->find(id);
      if (it != scope->end()) return it->second;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (text(i) == "}") {
      if (scopes.size() > 1) scopes.pop_back();
      continue;
    }
    if (text(i) != "{") continue;
    const bool named = i >= 1 && toks[i - 1].kind == TokKind::Ident;
    const bool is_struct = named && i >= 2 && text(i - 2) == "struct";
    const bool is_block = named && !is_struct && scopes.size() == 1;
    if (!is_struct && !is_block) {
      scopes.emplace_back();
      continue;
    }
    // Members up to the matching "}": each declaration counts its declarators,
    // each one with the members of its struct type.
    uint64_t total = 0;
    uint64_t inner = 0;
    uint64_t declarators = 1;
    int nesting = 0;
    std::size_t k = i + 1;
    for (; k < toks.size(); ++k) {
      const std::string& s = text(k);
      if (s == "}" && nesting == 0) break;
      if (s == "(" || s == "[" || s == "{") ++nesting;
      if (s == ")" || s == "]" || s == "}") --nesting;
      if (s == "," && nesting == 0) ++declarators;
      if (toks[k].kind == TokKind::Ident && inner == 0) {
        if (const std::optional<uint64_t> size = size_of(toks[k].id)) inner = *size;
      }
      if (s == ";" && nesting == 0) {
        total += declarators * (1 + inner);
        total = std::min<uint64_t>(total, kShaderMaxStructMembers + 1);
        inner = 0;
        declarators = 1;
      }
    }
    if (total > kShaderMaxStructMembers) {
      *reason = fmt::format("{0} <{1}> holds more than {2} members through its nested structs",
                            is_struct ? "struct" : "block", names.text(toks[i - 1].id), kShaderMaxStructMembers);
      return false;
    }
    if (is_struct) scopes.back()[toks[i - 1].id] = total;
    i = k;  // past the closing brace
  }
  return true;
}

struct Conditional {
  bool parent_active = true;
  bool active = true;
  bool taken = true;  // a branch of this conditional was active
};

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

std::string_view take_ident(std::string_view* s) {
  std::size_t n = 0;
  while (n < s->size() && ident_char((*s)[n])) ++n;
  const std::string_view ident = s->substr(0, n);
  s->remove_prefix(n);
  return ident;
}

}  // namespace

bool shader_text_within_bounds(std::string_view text, std::string* reason) {
  Names names;
  Expander expander(names);
  std::vector<Conditional> conditionals;
  std::vector<Tok> run;       // text lines waiting to be expanded
  std::vector<Tok> expanded;  // the expanded text, for the struct sizes
  bool too_deep_condition = false;
  const auto active = [&] { return conditionals.empty() || conditionals.back().active; };
  const auto flush = [&] {
    std::deque<Tok> in(run.begin(), run.end());
    run.clear();
    expander.expand(in, &expanded, 0);
  };
  // "#if"/"#elif" condition: "defined" first, then the macros, then arithmetic.
  // One the compiler could not read either counts as true (its lines are counted).
  const auto condition = [&](std::string_view rest) {
    std::vector<Tok> raw;
    tokenize(rest, names, &raw);
    std::deque<Tok> in;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (!expander.is(raw[i], "defined")) {
        in.push_back(raw[i]);
        continue;
      }
      std::size_t k = i + 1;
      const bool parenthesised = k < raw.size() && expander.is(raw[k], "(");
      if (parenthesised) ++k;
      const bool known = k < raw.size() && expander.find(raw[k].id) != nullptr;
      in.push_back(Tok{names.intern(known ? "1" : "0"), TokKind::Number});
      i = parenthesised ? k + 1 : k;
    }
    std::vector<Tok> out;
    expander.expand(in, &out, 0);
    bool value = true;
    Condition c(out, names);
    const bool parsed = c.evaluate(&value);
    if (c.too_deep()) {
      too_deep_condition = true;
      return false;
    }
    return parsed ? value : true;
  };

  for (const std::string& line : clean_lines(text)) {
    if (expander.failed() || too_deep_condition) break;
    std::string_view rest = skip_space(line);
    if (rest.empty() || rest.front() != '#') {
      if (active()) tokenize(rest, names, &run);
      continue;
    }
    rest = skip_space(rest.substr(1));
    const std::string_view directive = take_ident(&rest);
    rest = skip_space(rest);
    if (directive == "if" || directive == "ifdef" || directive == "ifndef") {
      const bool parent = active();
      bool value = false;
      if (parent) {
        flush();
        if (directive == "if") {
          value = condition(rest);
        } else {
          std::string_view name_text = rest;
          const bool defined = expander.find(names.intern(take_ident(&name_text))) != nullptr;
          value = directive == "ifdef" ? defined : !defined;
        }
      }
      conditionals.push_back({parent, parent && value, parent && value});
    } else if (directive == "elif") {
      if (conditionals.empty()) continue;
      Conditional& c = conditionals.back();
      if (c.parent_active && !c.taken) {
        flush();
        c.active = condition(rest);
        c.taken = c.active;
      } else {
        c.active = false;
      }
    } else if (directive == "else") {
      if (conditionals.empty()) continue;
      Conditional& c = conditionals.back();
      c.active = c.parent_active && !c.taken;
      c.taken = true;
    } else if (directive == "endif") {
      if (!conditionals.empty()) conditionals.pop_back();
    } else if (!active()) {
      continue;
    } else if (directive == "define") {
      flush();
      const uint32_t name = names.intern(take_ident(&rest));
      Macro macro;
      if (!rest.empty() && rest.front() == '(') {
        macro.function_like = true;
        const std::size_t close = rest.find(')');
        std::vector<Tok> params;
        tokenize(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), names, &params);
        for (const Tok& p : params) {
          if (p.kind == TokKind::Ident) macro.params.push_back(p.id);
        }
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
      }
      tokenize(rest, names, &macro.body);
      expander.macros[name] = std::move(macro);
    } else if (directive == "undef") {
      flush();
      expander.macros.erase(names.intern(take_ident(&rest)));
    }
  }
  if (too_deep_condition) {
    *reason = fmt::format("a #if expression nests more than {0} levels deep (parentheses, unary operators and ?:)",
                          kShaderMaxConditionDepth);
    return false;
  }
  if (!expander.failed()) flush();
  if (expander.failed()) {
    *reason = expander.reason;
    return false;
  }
  return struct_sizes_within_bounds(expanded, names, reason);
}
