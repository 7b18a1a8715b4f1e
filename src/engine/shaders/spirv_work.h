// How much code a SPIR-V module becomes once a driver has inlined every call and
// unrolled the loops whose trip counts are constants. Drivers inline all calls
// before they optimise, so a few dozen short functions that each call the one
// before twice are kilobytes of SPIR-V and millions of instructions in the
// driver (its pipeline build then takes minutes and gigabytes); the same holds,
// more mildly, for constant loops around calls.
//
// The figure counts the instructions of every function reached from an entry
// point, each call adding the callee's figure in place of one instruction, and
// every instruction inside a loop whose trip count can be read from the code
// (an integer counter set from a constant before the loop, compared with a
// constant in its condition, stepped by a constant once per iteration) counted
// that many times; loops whose count is not constant count once. Debug line
// instructions are not counted. The sums saturate instead of wrapping.
//
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Most instructions a stage whose text comes from a project may become after
// inlining and unrolling. The largest stage the bundled production compiles
// comes to about 1.8 million (a shipped material whose constant loops multiply
// its body), a seventeenth of this; a chain of calls that doubles at every level
// passes it at about 22 levels.
inline constexpr uint64_t kShaderMaxInlinedWork = 32'000'000;

struct SpirvWork {
  bool readable = false;      // false when the words are not a module this reads (then `error` says why)
  uint64_t instructions = 0;  // the figure described above
  std::string error;
};

SpirvWork spirv_inlined_work(const std::vector<uint32_t>& words);

// True when the module is readable and its figure is at most `limit`; otherwise
// false with `reason` set to a sentence naming the figure and the limit (or what
// could not be read).
bool spirv_work_within_bound(const std::vector<uint32_t>& words, uint64_t limit, std::string* reason);
