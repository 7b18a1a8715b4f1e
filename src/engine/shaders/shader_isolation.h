// Compiling a project's shader text in a separate process. The bounds on the
// text (shader_bounds.h), the compiler's preprocessor, both passes and the
// reflection run in "kestrune_shader_worker",
// a small program built beside the main one, under limits on its wall time,
// address space and stack; the work bound of spirv_work.h is applied there
// before the reflection. Every index of the compiled stage is then bounded to
// the variable it indexes (spirv_robust.h), in any storage, and the bounded
// stage is what is measured, built, run on trial and handed out (a stage the
// bounding refuses is refused with its reason); SPIR-V from the disk cache,
// which keeps the compiler's own words, is bounded there the same way. Then
// the same process has the driver build the stage
// and run it once on stand-ins (shader_trial.h) on the device this program
// uses, found again by its identity (shader_isolation_device_set), so that a
// stage the driver cannot build within those limits, at its creation or at its
// first draw or dispatch, never reaches this program's driver; a compute stage
// whose workgroup passes the device's limits is refused there too. Whatever the text does to
// the compiler or the driver (recursing past the stack, running for minutes,
// allocating gigabytes), that process ends and this one gets a reason back.
//
// The worker stays up between requests, so that its device (created at its
// first trial) serves every compile; it is started again after it ended or was
// stopped (a crash, a limit passed). The two sides speak in messages over the
// worker's standard input and output (subprocess.h): a request (stage, name,
// compile text, the folder for generated GLSL, the work bound, the device), the
// compile's reply (whether the bound refused it, the compiler calls made, the
// reflection as the shader cache's metadata, the SPIR-V, the generated GLSL,
// which this side writes where the in-process compile would) and then the
// trial's. A request may also ask for the measure and the trial alone, for
// SPIR-V this process already holds (the disk cache's), or for the
// preprocessing of a stage's text before its compile (its includes read from
// the asset folder). A stage that passed its trial is remembered by its SPIR-V
// for the device, for this process state. This process reads a project's text
// as bytes only: every parse of it, evaluation and measure of what is made of
// it runs in the worker.
//
// Main thread only (the caller's), like the rest of the compile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/shaders/shader_types.h"
#include "system/vulkan/vk_trial.h"

// The wall time of one project text in the compiler process (its compile and
// the driver's trial build and run together), and of all the texts that one
// load of a project, or one editor frame, compiles (shader_budget.h). Measured
// on the bundled production with empty shader caches (the program's and the
// driver's), the software driver without the validation layer, 8 cores at a
// load of about 20: 27 project stages took 4.4 s in all, the slowest 1.07 s (the
// first, which starts the compiler process's device; 3.1 s with the validation
// layer), every other one at most 0.7 s, no project more than 2.5 s. A text gets
// about 20 times the slowest stage, room for the device's start on a busy
// two-core machine or in a sanitizer build; a load gets two texts' worth, 16
// times the costliest project, so that a project of any number of texts reaches
// its frames within 40 s of the same project with harmless ones.
inline constexpr double kShaderTextSeconds = 20.0;
inline constexpr double kShaderTextsTotalSeconds = 40.0;

// The limits of one request. Defaults: the wall times above, 512 MiB of
// address space for what a request adds, 1 GiB set aside for the worker's
// device, and the usual 8 MiB stack. Measured on the software driver (Mesa 22.3,
// a machine at a load of about 30): a worker with its device holds 270 MiB of
// address space (290 MiB with the validation layer), so the device's share
// leaves a margin of 3.5; its start with the device takes 1.6 to 1.9 s (3.1 s
// with the validation layer), each later compile and trial of a small text 10
// to 50 ms. A bundled project text compiles at a peak of about 40 MiB; the
// largest stage the work bound admits (13 levels of doubling calls) compiles
// and builds in 19 s at 290 MiB above the device, inside the request's share
// (and near its time: no bundled stage comes close to that bound). A
// driver given 256 MiB of storage per invocation asks for several hundred MiB at
// once and fails within seconds at that share, or grows by 10 to 20 MiB a second
// with more room; the wall time stops it then. A text whose expression nests
// deeper than the stack allows is refused rather than given a larger stack, as
// it would crash the compile of the program's own shaders too.
struct ShaderIsolationLimits {
  double wall_seconds = kShaderTextSeconds;  // one text: its compile and its trial together
  // What one span of work (a project's load, an editor frame) may spend on all
  // the texts it compiles (shader_budget.h); read when such a span opens its budget.
  double total_seconds = kShaderTextsTotalSeconds;
  uint64_t memory_bytes = uint64_t{512} << 20;  // address space a request may add (beyond the device)
  uint64_t device_bytes = uint64_t{1} << 30;    // address space set aside for the worker's device
  uint64_t stack_bytes = uint64_t{8} << 20;
  uint64_t max_inlined_work = 0;  // 0: kShaderMaxInlinedWork
  // Tests only: false lifts every bound on the SPIR-V (size and storage, here and
  // in the worker), so that the driver's build in the worker alone judges it.
  bool measure_spirv = true;
  // Benchmarks only: false hands a project's stages out without bounding their
  // indices (spirv_robust.h), so that one build measures what the bounding
  // costs a frame.
  bool clamp_access = true;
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

// The device whose driver builds the trials: the one this program chose. Until
// one is set, the worker takes the device the program picks by default.
void shader_isolation_device_set(const VulkanDeviceIdentity& device);

struct IsolatedCompile {
  bool completed = false;  // the worker replied and the stage passed its trial; else `failure` says why not
  bool refused = false;    // the work bound stopped it (`output` holds the message)
  SpirvCompilationOutput output;         // its SPIR-V bounded (spirv_robust.h): the stage to run
  std::vector<uint32_t> compiled_spirv;  // the compiler's own words, which the disk cache keeps
  uint64_t compiler_calls = 0;
  uint64_t worker_peak_memory_kb = 0;
  double seconds = 0.0;
  std::string failure;  // "the compiler process crashed (SIGSEGV)", "... ran past its time limit of 20 s", ...
};

// Checks one complete compile text (as SPIRVCompileFromString takes it) against
// the text bounds and compiles it in the worker under the limits in force and,
// when it compiled within the bound, has the worker's driver build it; no cache
// is consulted or filled. A text the bounds refuse comes back `refused`, its
// message the one the in-process check gives (shader_text_refusal).
IsolatedCompile shader_compile_isolated(const std::string& name, const std::string& text, int32_t stage);

// What the worker made of the text of a stage whose inputs hold a project's
// text: the preprocessing (preprocess.h) and the complete compile text, so that
// this process never reads such a text itself, only hashes, stores and sends it.
struct IsolatedPreprocess {
  bool completed = false;             // the worker replied; else `failure` says why not
  bool success = false;               // the preprocessor took the text; else `errors` say why not
  std::vector<std::string> errors;    // as PreprocessResult holds them
  std::vector<std::string> includes;  // every file included, as shaderPreprocessInclude lists them
  std::vector<std::string> notes;
  std::string source;        // the preprocessed text
  std::string compile_text;  // shader_compile_text of `source`, its path and the defines
  bool dump = false;         // the preprocessed text asks to be kept (kShaderDumpPreprocessedLine)
  std::string failure;
};

// Preprocesses a stage's text (whose own path is `path`) with `defines` in the
// worker, its includes read from this process's asset folder, and composes its
// compile text there. The include list lets a change of an included file
// rebuild the stage; the compile text is what SPIRVCompileFromString takes.
IsolatedPreprocess shader_preprocess_isolated(const std::string& name, const std::string& path, const std::string& text,
                                              const DefineMap& defines, int32_t stage);

// Has the worker bound the indices of SPIR-V compiled elsewhere (the disk
// cache's), measure it against the bounds on SPIR-V in force and its driver
// build it, unless that SPIR-V already passed on this device in this process
// state; `output`'s SPIR-V is then the bounded stage. False with `failure` set
// (and `output` as it was) when the bounding or the measure refused it (its
// reason as they give it), the trial failed or none of them could run.
bool shader_trial_isolated(const std::string& name, SpirvCompilationOutput* output, int32_t stage,
                           std::string* failure);

struct ShaderIsolationStats {
  uint64_t worker_starts = 0;          // compiler processes started
  uint64_t trials = 0;                 // trial builds the workers ran
  uint64_t trials_remembered = 0;      // stages that had passed before and were not built again
  uint64_t worker_devices = 0;         // devices the running worker created (1 once it built a stage)
  uint64_t worker_peak_memory_kb = 0;  // the largest peak resident size a worker reported
  uint64_t preprocesses = 0;           // stage texts the workers preprocessed
};
const ShaderIsolationStats& shader_isolation_stats();

// The worker's side: sets the limits given on the command line
// ("--memory-bytes N --stack-bytes N --cpu-seconds N") on itself, then serves
// requests from standard input until it ends, each on a thread with that stack,
// and returns the exit status (0 at the end of its input; 2 for a bad request or
// command line; 3 when memory ran out).
int shader_worker_main(int argc, char** argv);
