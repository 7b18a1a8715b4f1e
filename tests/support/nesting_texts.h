// Short shader texts whose "#if" nests hundreds of thousands of levels deep:
// a few hundred bytes of defines, each repeating the one before ten times,
// expand to one expression of 100000 nested parentheses, 800000 negations or
// 300000 "?:". An evaluator that recurses once per level runs any thread's
// stack out on them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testenv {

// The stack a test gives the code under test on these texts: 256 KiB, a
// thirty-second of a thread's usual stack, so that a bounded recursion shows its
// margin. AddressSanitizer's frames carry redzones several times their size,
// so a sanitizer build gives four times as much; the texts' depth still runs
// any stack out many times over.
inline constexpr std::size_t nesting_stack_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return std::size_t{1} << 20;
#else
  return std::size_t{256} << 10;
#endif
#else
  return std::size_t{256} << 10;
#endif
}

// `head`, then a "#if" whose expression is `piece` repeated 100000 * `repeats`
// times and `tail`, through five levels of defines, then `body`.
inline std::string deep_condition(const std::string& piece, int repeats, const std::string& tail,
                                  const std::string& head = {}, const std::string& body = "void main() {}\n") {
  std::string first;
  for (int i = 0; i < repeats; ++i) first += piece;
  std::string text = head + "#define N0 " + first + "\n";
  for (int level = 1; level <= 5; ++level) {
    text += "#define N" + std::to_string(level);
    for (int i = 0; i < 10; ++i) text += " N" + std::to_string(level - 1);
    text += "\n";
  }
  return text + "#if N5 " + tail + "\n#endif\n" + body;
}

struct NestingText {
  const char* label;
  std::string text;
};

// The three forms, each between `head` and `body` (the stage's own code).
inline std::vector<NestingText> nesting_texts(const std::string& head, const std::string& body) {
  return {
      {"100000 nested parentheses in a #if", deep_condition("(", 1, "1", head, body)},
      {"800000 negations in a #if", deep_condition("!", 8, "1", head, body)},
      {"300000 conditionals in a #if", deep_condition("1?", 3, "1", head, body)},
  };
}

// What the refusal of one of them says.
inline constexpr const char* kNestingReason = "a #if expression nests more than";

}  // namespace testenv
