// Shader preprocessor: expands the program's own directives `#include`,
// `#include_multiple`, `#inline` and `#note` in a GLSL text, inserting marker
// comments and "#line" directives so that compiler messages name the original
// files and lines. Every other line (standard GLSL directives included) passes
// through unchanged; macros and conditionals are left to the GLSL compiler. As
// GLSL reads its own directives, blanks (spaces, tabs) may stand before the "#"
// and between it and the directive's name ("  #include <...>" is an include).
//
// Includes resolve inside the asset folder's "shaders/" tree only: absolute
// paths, paths that leave the tree (also through links) and include cycles are
// errors naming the including file and line.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shaders/shader_types.h"

struct PreprocessResult {
  std::string text;
  std::vector<std::string> errors;  // in the order they arose, innermost first
  bool success = false;
};

// Longest source line in bytes (a line buffer of 8192 bytes with its terminator).
inline constexpr std::size_t kShaderMaxLineLength = 8191;
// Largest preprocessed text; a larger expansion fails instead of exhausting memory.
inline constexpr std::size_t kShaderMaxPreprocessedSize = 8u << 20;
// Largest shader file read: a file a project names, and any file an include
// line names. Every source line of n bytes leaves at least n + 1 bytes of
// preprocessed text (its end of line, one or two bytes, becomes one), so a file
// of more than twice kShaderMaxPreprocessedSize can never come through the
// preprocessing; it is refused on its opened file, before it is read, with its
// size and this limit (16 MiB).
inline constexpr std::size_t kShaderFileMaxBytes = 2 * kShaderMaxPreprocessedSize;
// Deepest nesting of includes and inline snippets.
inline constexpr int kShaderMaxIncludeDepth = 64;
// Most source bytes one build reads, every line of an include or inline snippet
// counted each time it is expanded (plus one per line). The output cap alone does
// not bound the work: a repeated include of an inserted file emits one byte per
// line. Twice the output cap: the whole shader tree is a few hundred kilobytes,
// and a hostile text stops within well under a second.
inline constexpr std::size_t kShaderMaxExpansionWork = 2 * kShaderMaxPreprocessedSize;

// Preprocesses `text` whose own path is `base_path` (relative to the asset base
// path, or "[text:<name>]" for generated sources). Appends every file included to
// `includes` (nested files before their includer; `#include_multiple` each time)
// and every `#note` text to `notes`.
PreprocessResult shaderPreprocessInclude(std::string_view text, const std::string& base_path,
                                         const DefineMap& defines, std::vector<std::string>& includes,
                                         std::vector<std::string>& notes);

// The preprocessing of several files of the asset folder checked together (the
// start-up's check of an asset folder's own stages): each of `stages` (paths
// relative to the asset base path) is preprocessed as a build of it is, with no
// defines, reading its includes as builds read them. The builds share their
// reading: each file is read once for all of them, and all of them read at most
// `max_bytes` of source in all, a file's bytes counted when it is read and each
// line again each time it is expanded (as kShaderMaxExpansionWork counts them).
// A file whose bytes would pass that total is not read. The first stage that
// fails and why; nothing when every stage preprocesses.
struct ShaderStagesProblem {
  std::string stage;
  std::vector<std::string> errors;  // the preprocessor's, innermost first
  // A file that could not be loaded (the stage itself, or an include) and the
  // file whose include line names it ("" for the stage); empty for other faults.
  std::string failed_include;
  std::string included_by;
};
std::optional<ShaderStagesProblem> shaderPreprocessStages(std::span<const std::string> stages, std::size_t max_bytes);

// A preprocessed text of a file that holds this line is also written beside
// the file as "<path>.pp" (shader_preprocessed_dump).
inline constexpr std::string_view kShaderDumpPreprocessedLine = "#define DUMP_PREPROCESSED 1";

// Loads the file at `path` and preprocesses it. Failures are logged and appended
// to the event log; the result is then empty. A text that contains
// kShaderDumpPreprocessedLine is also written beside the source as "<path>.pp"
// (only inside the asset base path).
std::optional<std::string> shaderLoadPreprocessInclude(const std::string& path, const DefineMap& defines,
                                                       std::vector<std::string>& includes,
                                                       std::vector<std::string>& notes);

// Writes the preprocessed text of the file at `path` beside it as "<path>.pp",
// refusing (with a logged message) any place outside the asset base path.
void shader_preprocessed_dump(const std::string& path, const std::string& text);

// The include path, normalised ("." and ".." folded, repeated "/" removed), when
// it names a file inside "shaders/" under the asset base path; nothing otherwise.
std::optional<std::string> shader_include_resolve(std::string_view path);

// The directive a line holds as the preprocessor reads it: the line from the
// directive's name on ("include <a.glsl>" for "\t# include <a.glsl>"), the
// blanks before and after its "#" passed over; empty for a line that is no
// directive.
std::string_view shader_directive(std::string_view line);

// What an include line ("#include" or "#include_multiple", shader_directive) of
// a file in the folder `includer_folder` names, as the preprocessor reads it:
// a quoted name is relative to that folder (or to the asset base path when the
// folder is ""), a name in <> to the asset base path. `path` is the name folded
// ("." and ".." folded, repeated "/" removed) when it stays inside "shaders/" by
// name, nothing when it leaves it; `parsed` is false for a line that names no
// file. The build-time list of the shader files the program needs
// (cmake/shipped_shaders.cmake) reads include lines the same way.
struct ShaderIncludeLine {
  bool parsed = false;
  std::string name;                 // as written between the quotes or the <>
  std::optional<std::string> path;  // relative to the asset base path
};
ShaderIncludeLine shader_include_line(std::string_view line, std::string_view includer_folder);

// The name "#line" gives the lines of an inline slot's text: the includer's path
// followed by "<slot>", so compiler messages about that text name the slot and a
// line within the inserted text (from 1), not a line of the stitched shader.
std::string shader_inline_path(const std::string& base_path, const std::string& slot);

// Longest name a "#line" directive gives a file (shader_line_name). The GLSL
// compiler refuses a string of more than 1024 bytes.
inline constexpr std::size_t kShaderLineNameMax = 512;

// How every "#line" directive of a composed text spells a path, and so how the
// compiler's messages name it: the path itself when it is at most
// kShaderLineNameMax bytes of printable ASCII without a quote or a backslash;
// otherwise the path with each other byte replaced by '?' and, past that
// length, cut in the middle with "...". The compiler reads a quote as the
// string's end, a backslash as an escape and a line break as the end of the
// directive, and writes a name with bytes past ASCII into the SPIR-V's debug
// strings garbled, for some lengths with a wrong word count (a module the
// driver refuses). So no path, whatever it holds, stops a text compiling, and
// its messages still name a path that reads like it. Matching a message to a
// file goes through the same spelling (shader_text_messages).
std::string shader_line_name(std::string_view path);

// The part of a path before its last "/"; empty when there is none.
std::string shader_base_directory(std::string_view path);
