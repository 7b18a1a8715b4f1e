// GLSL syntax classes for the editor's code editor: one line at a time, with the
// block-comment state carried from one line to the next, so an editor can keep
// each line's tokens and redo only the lines an edit reaches.
//
// Classes: keywords (control flow, qualifiers, storage), types, built-in
// functions, built-in variables (gl_*), numbers (decimal, hexadecimal, octal,
// floating point with exponent and suffixes), strings ("..." as in #include),
// line and block comments, preprocessor lines (a '#' first on the line, up to a
// comment), punctuation and other identifiers. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

enum class GlslToken : uint8_t {
  Default = 0,  // white space and anything not classed below
  Identifier,   // a name that is none of the words below
  Keyword,
  Type,
  BuiltinFunction,
  BuiltinVariable,
  Number,
  String,
  Comment,
  Preprocessor,
  Punctuation,
  Count
};

// A run of one class over bytes [begin, end) of a line.
struct GlslSpan {
  uint32_t begin = 0;
  uint32_t end = 0;
  GlslToken token = GlslToken::Default;
  bool operator==(const GlslSpan&) const = default;
};

// Classes `line` (without its line break) into spans covering it from its first
// byte to its last, in order, runs of one class merged. `in_block_comment` tells
// whether the line starts inside a /* */ comment; the result tells whether it
// ends inside one.
bool glsl_tokenize_line(std::string_view line, bool in_block_comment, std::vector<GlslSpan>& spans);

// The class of a whole word: Keyword, Type, BuiltinFunction, BuiltinVariable or
// Identifier.
GlslToken glsl_word_class(std::string_view word);
