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
// Storage is measured too, in bytes, from the sizes of the declared types
// (booleans as 32 bits; arrays by their constant length, a specialisation
// constant by its default; structs by the sum of their members). Per
// invocation, the variables whose type holds an array (alone, in a struct, in an
// array of arrays) are counted: the private globals once, a function's local
// variables once per call site along the call graph, as inlining copies them
// (not per loop trip: an inlined callee's variables sit once at the top of its
// caller). Scalars, vectors, matrices and structs of them are left out: every
// driver keeps them in registers, and the compiler declares one for every
// argument of every call, so they would only count the calls again. Of those
// bytes, the variables that some access indexes by a value known only at run
// time are a second figure (a variable handed to a function that indexes it
// that way included). Workgroup variables are counted whole, once per module.
//
// On the software driver both costs are paid in the program when it first runs
// the pipeline: an array read at constant indices costs about 450 bytes and
// 5 microseconds per element (a million floats: 5 s and 450 MB; sixteen
// million crash a 3 GB process), and one indexed at run time becomes code that
// tests every element at every access (a local float array written and read
// in a loop: 1 KiB 0.4 s, 4 KiB 5 s and 40 MB, 8 KiB 11 s, 16 KiB 31 s and
// 130 MB, 128 KiB 106 s and 1 GB, 256 MiB past 6 GB).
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

// Most bytes of storage one invocation of such a stage may declare (the first
// storage figure above). The largest stage the bundled production compiles
// comes to 42,976 (the tiled lights pass: structs of small arrays, one per call
// of its shading functions), a sixth of this; read at constant indices, this
// much costs the software driver about 0.3 s and 30 MB.
inline constexpr uint64_t kShaderMaxInvocationStorageBytes = 256 * 1024;
// Most of those bytes that may be indexed by a value known only at run time
// (the second figure). The bundled production's largest is 768 (the same
// pass), a fifth of this; at this size the software driver's build takes about
// 5 s and 40 MB, in line with what kShaderMaxInlinedWork lets through.
inline constexpr uint64_t kShaderMaxIndexedStorageBytes = 4 * 1024;
// Most bytes of workgroup (shared) storage such a stage may declare: the least
// maxComputeSharedMemorySize a Vulkan device may offer, so that a stage that
// passes never reaches a driver with more than its device allows. The bundled
// production's largest is 5,120 (a voxel mip pass), under a third of this.
inline constexpr uint64_t kShaderMaxWorkgroupStorageBytes = 16 * 1024;

struct SpirvWork {
  bool readable = false;      // false when the words are not a module this reads (then `error` says why)
  uint64_t instructions = 0;  // the figure described above
  // The storage figures described above: of the entry point declaring the most
  // (whose stage, "compute", "fragment", ..., is `stage`; the indexed figure is
  // the largest of any entry point's), and of the module's workgroup variables.
  uint64_t invocation_storage_bytes = 0;
  uint64_t indexed_storage_bytes = 0;  // the part of it indexed by run-time values
  uint64_t workgroup_storage_bytes = 0;
  std::string stage;
  std::string error;
};

SpirvWork spirv_inlined_work(const std::vector<uint32_t>& words);

// True when the module is readable, its instruction figure is at most `limit`
// and its storage figures at most kShaderMaxIndexedStorageBytes,
// kShaderMaxInvocationStorageBytes and kShaderMaxWorkgroupStorageBytes;
// otherwise false with `reason` set to a sentence naming the figure past its
// limit, the limit and, for storage, the stage (or what could not be read).
bool spirv_work_within_bound(const std::vector<uint32_t>& words, uint64_t limit, std::string* reason);
