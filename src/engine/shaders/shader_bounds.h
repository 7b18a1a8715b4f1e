// Bounds on what one compile text may cost the GLSL compiler, checked before the
// compiler sees it. Shader texts come from project files (custom generators,
// processors, post blocks, external post files), and a few hundred bytes of
// doubling macros or doubling nested structs would otherwise cost the compiler
// minutes and gigabytes.
//
// The check runs the text's own macro language the way the compiler's
// preprocessor does (object-like and function-like macros, arguments expanded
// before substitution, "##" pasting, a macro disabled while its own expansion is
// read, #if/#ifdef/#elif/#else/#endif with "defined" and integer arithmetic,
// #undef) and counts the work: every token read, substituted or produced. It also
// sizes every struct and interface block of the expanded text as the tree of its
// members through nested structs (arrays count once: the compiler shares their
// element type).
//
// Every step that recurses on the text's nesting (macro calls in arguments, the
// "#if" expressions) stops at a stated depth and refuses the text with a
// reason, so no text runs the caller's stack out. The program runs this check
// on its own shaders only; a project's text is checked in the compiler process
// (shader_isolation.h).
//
// Any thread; no state is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Most tokens the macro expansion of one text may read, substitute and produce.
// The largest shipped shader needs a few hundred thousand.
inline constexpr uint64_t kShaderMaxMacroWork = 4'000'000;
// Most members one struct or block may hold, counted through nested structs.
inline constexpr uint64_t kShaderMaxStructMembers = 16'384;
// Deepest nesting of macro calls inside macro arguments.
inline constexpr int kShaderMaxMacroArgumentDepth = 256;
// Deepest nesting of a "#if" or "#elif" expression: parentheses, unary
// operators and "?:" each count a level. The evaluator recurses once per level,
// so the limit bounds its stack (a few hundred bytes a level) whatever the text.
inline constexpr int kShaderMaxConditionDepth = 256;

// True when the text stays within the bounds. Otherwise false, with `reason` set
// to a sentence saying what was exceeded (naming the struct or the limit, or the
// nesting limit a "#if" expression passed).
bool shader_text_within_bounds(std::string_view text, std::string* reason);
