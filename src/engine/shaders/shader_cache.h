// On-disk shader cache. Every stage compile is stored under a key made from the
// complete compile text and the stage: "<root>/shaders_cache/INTERNAL_<key>.spv"
// holds the SPIR-V words, "<root>/shaders_cache/INTERNAL_META_<key>.json" the
// reflection and the compiler messages. The GLSL that the reflection pass
// generates goes to "<root>/shaders_tmp_glsl". The root is getShaderCacheFolder().
//
// Everything read back is checked (SPIR-V magic number, whole words, metadata
// that parses with "version" 1 and the right member types, matching length);
// anything else is a miss, so the stage is compiled again and the entry rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shaders/shader_types.h"

inline constexpr const char* kShaderCacheEntryFolderName = "shaders_cache";
inline constexpr const char* kShaderGlslDumpFolderName = "shaders_tmp_glsl";
inline constexpr uint32_t kSpirvMagic = 0x07230203u;
inline constexpr int kShaderCacheMetaVersion = 1;

// "<first half><second half>_<TAG>": the two 64-bit halves of MurmurHash3 x64 128
// (seed 0) of the text in lower-case hexadecimal without leading zeros.
std::string shader_cache_key(std::string_view text, int32_t stage);

// Whether the cache is used (on unless the start-up found its folder cannot be
// written). Off, a lookup always misses and nothing is written: every stage is
// compiled anew instead of every write failing.
void shader_cache_set_enabled(bool enabled);
bool shader_cache_enabled();

std::string shader_cache_entry_folder();
std::string shader_cache_glsl_dump_folder();
std::string shader_cache_spirv_path(const std::string& key);
std::string shader_cache_meta_path(const std::string& key);

// Reads the entry of `key`; true and `out` filled on a hit.
bool shader_cache_lookup(const std::string& key, SpirvCompilationOutput& out);
// Reads the metadata of `key` into `out`, whose SPIR-V words are already loaded.
bool read_final_spirv_compilation_output_meta(const std::string& key, SpirvCompilationOutput& out);

// Reads metadata text (as spirv_meta_json writes it) into `out`, whose SPIR-V
// words are already loaded; `path` names the text in warnings.
bool spirv_meta_read(std::string_view text, const std::string& path, SpirvCompilationOutput& out);

// Stores an entry (also for a failed compile, with no SPIR-V words).
void shader_cache_store(const std::string& key, const SpirvCompilationOutput& output);
void spirv_cache_write(const std::string& key, const SpirvCompilationOutput& output);
void spirv_meta_write(const std::string& key, const SpirvCompilationOutput& output);
// The metadata text of an output, as written to the metadata file.
std::string spirv_meta_json(const SpirvCompilationOutput& output);

// Writes generated GLSL (followed by one zero byte) into the dump folder and
// returns "<folder>/<file name>".
std::string shader_glsl_dump(const std::string& file_name, const std::string& glsl);

// Image format names of storage images as the metadata stores them ("rgba16f";
// "none" for code -1); an unknown code gives "" and an unknown name nothing.
std::string shader_image_type_name(int32_t image_type);
bool shader_image_type_from_name(std::string_view name, int32_t* image_type);
