// How much code a SPIR-V module becomes in a driver: drivers inline every call
// before they optimise, so a few dozen short functions that each call the one
// before twice are kilobytes of SPIR-V and millions of instructions in the
// driver. On the software driver a pipeline build costs about 25 microseconds
// and 1.5 KB for every instruction of such a chain, growing faster still past a
// few hundred thousand (a chain of 16 levels, 1.4 million, takes 80 s and
// 1.8 GB). Loops are another matter: a driver unrolls a loop of constant trip
// count only when the count is small or the unrolled code stays small, and
// compiles any other loop's body once, calls inside it included.
//
// The figure counts the instructions of every function reached from an entry
// point, each call adding the callee's figure in place of one instruction. A
// loop whose trip count can be read from the code (an integer counter set from
// a constant before the loop, compared with a constant in its condition,
// stepped by a constant once per iteration) counts its body that many times
// when the driver would unroll it (see kShaderLoopFullUnrollTrips), else once;
// loops whose count is not constant count once. Debug line instructions are not
// counted. The sums saturate instead of wrapping.
//
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Most instructions a stage whose text comes from a project may become after
// inlining and unrolling. The largest stage the bundled production compiles
// comes to about 48,000 (a geometry pass), a quarter of this; a chain of calls
// that doubles at every level passes it at 14 levels (344,000, whose pipeline
// build on the software driver takes about 9 s and 400 MB), while 13 levels
// (172,000: 4 s, 200 MB) are let through.
inline constexpr uint64_t kShaderMaxInlinedWork = 200'000;

// A loop of constant trip count is counted that many times when the count is at
// most kShaderLoopFullUnrollTrips, or when the count times its body's figure is
// at most kShaderLoopFullUnrollSize; any other loop counts its body once.
inline constexpr uint64_t kShaderLoopFullUnrollTrips = 32;
inline constexpr uint64_t kShaderLoopFullUnrollSize = 4096;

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
