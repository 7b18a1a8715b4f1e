// Compilation of one preprocessed GLSL stage into SPIR-V for Vulkan 1.3 with
// reflection. Each stage is compiled twice: the first compile lets the compiler
// assign provisional bindings; every resource the stage uses then gets the
// stage's descriptor set and consecutive binding numbers from 1, GLSL is
// generated from that SPIR-V and compiled again. Bindings are therefore fixed by
// rule, whatever the source's own binding qualifiers say.
//
// Two caches make rebuilding cheap: a process-wide in-memory cache of finished
// stages keyed by source text, defines and stage, and the on-disk shader cache.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/shaders/shader_types.h"

struct ShaderCompileStats {
  uint32_t cache_hits = 0;    // in-memory cache; shown as "Cache Hits:{0} Misses:{1}"
  uint32_t cache_misses = 0;
  uint64_t compiler_calls = 0;   // GLSL-to-SPIR-V compiler invocations
  uint64_t disk_cache_hits = 0;  // stages served by the on-disk cache
  uint64_t isolated_compiles = 0;        // compiles of a project's text handed to a separate process
  uint64_t isolated_peak_memory_kb = 0;  // the largest peak resident size of such a process
};
const ShaderCompileStats& shader_compile_stats();

// A new stage from a preprocessed source: nothing for a stage value outside 0..5.
// An empty source gives a stage with error 1 and id -1 without compiling. The
// stage is a project's (compiled apart, from_project set) when the source or a
// value of the defines is a project's text; such a source is preprocessed in
// the compiler process like a generated text (its includes and notes follow
// the given ones), as this process never reads a project's text.
Shader* compile_shader(const std::string& name, const std::string& path, const ShaderText& source, int32_t stage,
                       const std::vector<std::string>& includes, const std::vector<std::string>& notes,
                       const DefineMap& defines);

// The stage built from one of the program's own shader files: `path` must name a
// file inside the asset folder's "shaders/" tree. Any other path gives a failed
// stage (error 1) with a logged message and is not read: a file a project names
// is loaded with shader_load_project_stage.
Shader* shader_load_stage(const std::string& path, int32_t stage, const DefineMap& defines);

// The stage built from a file a project names (anywhere the asset folder's reads
// allow); its text is a project's, so the stage is compiled apart.
Shader* shader_load_project_stage(const ProjectShaderFile& file, int32_t stage, const DefineMap& defines);

// The stage built from a generated text; its path is "[text:<name>]", while
// the text it compiles names its own lines kShaderGeneratedTextPath: the name
// never enters the text (nor the compiler's input), so how a text compiles, its
// compile text and its cache entries are the same whatever the stage is called
// (quotes, backslashes, line breaks, any length), and a text compiled under one
// name is found in the caches under another. The messages name the stage where
// they are reported (the event log's legend, the log). A
// project's text (or a project's define value) makes it a project's stage:
// preprocessed, composed into its compile text, checked, compiled and measured
// in the compiler process (shader_isolation.h), with the same messages in the
// log and the event log as the program's own stages. The same holds for a file
// a project names, and for one of the program's own files given a project's
// define values.
Shader* shaderBuildGenericFromString(const std::string& name, const ShaderText& text, int32_t stage,
                                     const DefineMap& defines);

// Where a compile text came from. Text a project supplied (its own programs,
// snippets, overrides and files) may be written to hurt the compiler or the
// driver; the program's own shaders are trusted.
enum class ShaderTextOrigin : uint8_t { Shipped, Project };

// Compiles a complete compile text (both passes and reflection), consulting and
// filling the on-disk cache. A text outside the compile-cost bounds
// (shader_bounds.h) is refused before the compiler sees it: an output without
// SPIR-V whose message says why (shader_text_refusal), not cached. A project's
// text is checked in the compiler process, never in this one. A failed compile gives an output without SPIR-V; a
// failed first compile also prints "name:<name>" and the compiler's error text on
// standard output, whatever the log's console echo.
//
// A project's text is compiled in a separate process with limits on its time,
// memory and stack (shader_isolation.h); its SPIR-V, fresh or from the cache
// (which keeps what the compiler made of the text, shared with the program's own
// compile of the same text), has every index bounded to the variable it indexes
// there (spirv_robust.h; a stage that cannot be bounded is refused) and is
// measured after inlining and unrolling (spirv_work.h) before the bounded stage
// is handed out. A compiler process that crashed or passed a limit, and SPIR-V past the
// bound, give an output without SPIR-V whose message begins "Shader <name>
// refused: " and says why (a crash, the time or memory limit, the size); those
// are logged and not cached.
//
// The origin is the caller's to state: the stage builders above derive it from
// the types of their texts and defines.
SpirvCompilationOutput SPIRVCompileFromString(const std::string& name, const std::string& text, int32_t stage,
                                              ShaderTextOrigin origin);

// What the uncached compile of one text needs from where it runs.
struct SpirvCompileSetup {
  // Keeps the GLSL the reflection pass generates under `file_name` and returns
  // the path the second pass names in its messages.
  std::function<std::string(const std::string& file_name, const std::string& glsl)> keep_glsl;
  // 0: no bound. Otherwise the first pass's SPIR-V is measured (spirv_work.h)
  // before the reflection, whose time grows with every call path.
  uint64_t max_inlined_work = 0;
  // Failures go to the log and standard output; a compiler process has neither.
  bool report = true;
};

// Both passes and the reflection of one compile text, without the caches or
// the text bounds: what SPIRVCompileFromString runs after a cache miss, in this
// process or in a compiler process. `refused` tells a text stopped by the work
// bound (its message says so) from one that did not compile.
SpirvCompilationOutput spirv_compile_uncached(const std::string& name, const std::string& text, int32_t stage,
                                              const SpirvCompileSetup& setup, bool* refused);

// The text compile_shader hands to SPIRVCompileFromString: the version line,
// the required extensions, the define block, a "#line 1" naming `path` (as
// shader_line_name spells it), and the source with its own version line
// commented out.
std::string shader_compile_text(const std::string& source, const std::string& path, const DefineMap& defines);

// One plain compile with the options of the first pass and no cache: the
// reference the benchmarks compare the two-pass path against, and the trial's
// stand-in stages. `name` is the compiler's input name, spelled as
// shader_line_name spells a path.
std::vector<uint32_t> spirv_compile_single(const std::string& name, const std::string& text, int32_t stage,
                                           std::string* messages);

// The "[text:<name>]" path of a generated stage (Shader::path), which says
// where the stage came from; never part of a text the compiler sees.
std::string shader_generated_path(const std::string& name);

// What a generated stage's text calls its own lines in its compile text, and so
// in the compiler's messages ("[text]:3: error: ..."), for every generated stage
// alike; an inline slot's text within it is shader_inline_path of it and the
// slot ("[text]<INLINE_BLOCK>").
inline constexpr const char* kShaderGeneratedTextPath = "[text]";

// The name the compiler is given for a compile text, which its messages use for
// the lines before the text's first "#line" (the prologue: the version line, the
// extensions and the define block); the same for every text, so that a stage's
// name does not reach its SPIR-V.
inline constexpr const char* kShaderPrologueName = "[prologue]";

// The message of a text the bounds (shader_bounds.h) refused: "Shader <name>
// refused without compiling: <reason>", the same wherever the check ran.
std::string shader_text_refusal(const std::string& name, const std::string& reason);

// The layout of every uniform and storage block of a SPIR-V module, keyed by the
// name the reflection tables use (the block's name as written in the GLSL). Read
// from the words on request rather than kept with the stage: the shader cache's
// metadata does not carry it, and only the record layout checks ask. Nested
// struct arrays are listed element by element up to 64 elements (larger ones stay
// one member). Words that do not parse give an empty table and a logged error.
std::unordered_map<std::string, BlockLayout> spirv_block_layouts(const std::vector<uint32_t>& spirv);

// ImageType code of a SPIR-V storage image format (spv::ImageFormat value); -1
// for "no format", -2 for a format the program does not support.
int32_t shader_image_type_from_spirv_format(uint32_t format);

// Stages made and not freed.
std::size_t shader_stage_count();
// Frees the given stages (those this module made; others are ignored) and returns
// how many were freed. The caller makes sure no program uses them.
std::size_t shader_stages_free(const std::unordered_set<const Shader*>& stages);
