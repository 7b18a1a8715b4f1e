// Compiling a project's shader text in a separate process. The compiler's
// preprocessor, both passes and the reflection run in "kestrune_shader_worker",
// a small program built beside the main one, under limits on its wall time,
// address space and stack; the work bound of spirv_work.h is applied there
// before the reflection. Whatever the text does to the compiler (recursing past
// the stack, running for minutes, allocating gigabytes), that process ends and
// this one gets a reason back.
//
// The two sides speak over the worker's standard input and output: a request
// (stage, name, compile text, the folder for generated GLSL, the work bound) and
// a reply (whether the bound refused it, the compiler calls made, the output's
// reflection as the shader cache's metadata, its SPIR-V, the generated GLSL,
// which this side writes where the in-process compile would).
//
// Main thread only (the caller's), like the rest of the compile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/shaders/shader_types.h"

// The limits of one compile. Defaults: a minute of wall time, 1 GiB of address
// space and the usual 8 MiB stack. A bundled project text compiles in about a
// second on a busy machine (most of it the compiler's start) at a peak of about
// 40 MiB; the wall time leaves room for a slow machine under load. A text whose
// expression nests deeper than the stack allows is refused rather than given a
// larger stack, as it would crash the compile of the program's own shaders too.
struct ShaderIsolationLimits {
  double wall_seconds = 60.0;
  uint64_t memory_bytes = uint64_t{1} << 30;
  uint64_t stack_bytes = uint64_t{8} << 20;
  uint64_t max_inlined_work = 0;  // 0: kShaderMaxInlinedWork
  // The worker program; empty: "kestrune_shader_worker" beside the running
  // executable, else in the folder above it (test and benchmark programs live in
  // sub-folders of the build folder).
  std::filesystem::path worker;
};
// The limits in force for this process state; tests narrow them.
ShaderIsolationLimits& shader_isolation_limits();
// The work bound in force (the limits' own, else kShaderMaxInlinedWork).
uint64_t shader_isolation_work_bound();

inline constexpr const char* kShaderWorkerName = "kestrune_shader_worker";

struct IsolatedCompile {
  bool completed = false;  // the worker replied; else `failure` says why not
  bool refused = false;    // the work bound stopped it (`output` holds the message)
  SpirvCompilationOutput output;
  uint64_t compiler_calls = 0;
  uint64_t worker_peak_memory_kb = 0;
  double seconds = 0.0;
  std::string failure;  // "the compiler process crashed (SIGSEGV)", "... ran past its time limit of 60 s", ...
};

// Compiles one complete compile text (as SPIRVCompileFromString takes it) in a
// worker process under the limits in force; no cache is consulted or filled.
IsolatedCompile shader_compile_isolated(const std::string& name, const std::string& text, int32_t stage);

// The worker's side: reads one request from standard input, sets the limits
// given on the command line ("--memory-bytes N --stack-bytes N --cpu-seconds N")
// on itself, compiles on a thread with that stack, writes the reply on standard
// output and returns the exit status (0 after a reply; 2 for a bad request or
// command line; 3 when memory ran out).
int shader_worker_main(int argc, char** argv);
