/*
 * Splits a line of GLSL into classed byte ranges for syntax colouring. glsl_tokenize_line scans
 * from left to right, trying comments, white space, directives, strings, numbers and words in
 * turn, and takes a single byte when none fits. Each branch hands its range to add_span, which
 * joins neighbours of one class, and words get their class from a table built once from the lists
 * below. An open block comment is the only state that crosses lines, so a caller passes the result
 * for one line into the call for the next.
 */
#include "ui/glsl_syntax.h"

#include <string>

#include "system/hash_map.h"

namespace {

// Matched as whole words and with case, so adding a name here is enough to class it. The literals
// true and false count as keywords as well.
constexpr const char* kKeywords[] = {
    "attribute",     "const",      "uniform",
    "varying",       "buffer",     "shared",
    "coherent",      "volatile",   "restrict",
    "readonly",      "writeonly",  "layout",
    "centroid",      "flat",       "smooth",
    "noperspective", "patch",      "sample",
    "break",         "continue",   "do",
    "for",           "while",      "switch",
    "case",          "default",    "if",
    "else",          "subroutine", "in",
    "out",           "inout",      "true",
    "false",         "invariant",  "precise",
    "discard",       "return",     "lowp",
    "mediump",       "highp",      "precision",
    "struct",        "demote",     "nonuniformEXT",
};

// Image and sampler names that end in a shape are put together in words(); only those outside that
// pattern, such as samplerShadow, are spelled out here.
constexpr const char* kTypes[] = {
    "void",    "bool",     "int",       "uint",    "float",        "double",        "vec2",          "vec3",
    "vec4",    "dvec2",    "dvec3",     "dvec4",   "bvec2",        "bvec3",         "bvec4",         "ivec2",
    "ivec3",   "ivec4",    "uvec2",     "uvec3",   "uvec4",        "mat2",          "mat3",          "mat4",
    "mat2x2",  "mat2x3",   "mat2x4",    "mat3x2",  "mat3x3",       "mat3x4",        "mat4x2",        "mat4x3",
    "mat4x4",  "dmat2",    "dmat3",     "dmat4",   "dmat2x2",      "dmat2x3",       "dmat2x4",       "dmat3x2",
    "dmat3x3", "dmat3x4",  "dmat4x2",   "dmat4x3", "dmat4x4",      "atomic_uint",   "sampler",       "samplerShadow",
    "int64_t", "uint64_t", "float16_t", "f16vec2", "f16vec3",      "f16vec4",       "i64vec2",       "i64vec3",
    "i64vec4", "u64vec2",  "u64vec3",   "u64vec4", "subpassInput", "isubpassInput", "usubpassInput", "subpassInputMS",
};

// Sampled and storage image types: a prefix (none, i, u), a kind and a shape.
constexpr const char* kImagePrefixes[] = {"", "i", "u"};
// A kind without a shape is not entered as a type from this list: "texture2D" becomes a Type,
// while plain "texture" is found among the built-in functions.
constexpr const char* kImageKinds[] = {"sampler", "image", "texture"};
// Three prefixes, three kinds and eleven shapes give 99 names; "i" + "image" + "2DArray" makes
// "iimage2DArray".
constexpr const char* kImageShapes[] = {"1D",      "2D",        "3D",     "Cube", "2DRect",   "1DArray",
                                        "2DArray", "CubeArray", "Buffer", "2DMS", "2DMSArray"};
// Listed in full because shadow samplers take no i or u prefix and exist for some shapes only;
// there is no sampler3DShadow, for one.
constexpr const char* kShadowSamplers[] = {"sampler1DShadow",       "sampler2DShadow",      "samplerCubeShadow",
                                           "sampler2DRectShadow",   "sampler1DArrayShadow", "sampler2DArrayShadow",
                                           "samplerCubeArrayShadow"};

// The class goes by the name alone, with no look for a following parenthesis, so a variable called
// "distance" is classed as a function too.
constexpr const char* kBuiltinFunctions[] = {
    "radians",
    "degrees",
    "sin",
    "cos",
    "tan",
    "asin",
    "acos",
    "atan",
    "sinh",
    "cosh",
    "tanh",
    "asinh",
    "acosh",
    "atanh",
    "pow",
    "exp",
    "log",
    "exp2",
    "log2",
    "sqrt",
    "inversesqrt",
    "abs",
    "sign",
    "floor",
    "trunc",
    "round",
    "roundEven",
    "ceil",
    "fract",
    "mod",
    "modf",
    "min",
    "max",
    "clamp",
    "mix",
    "step",
    "smoothstep",
    "isnan",
    "isinf",
    "floatBitsToInt",
    "floatBitsToUint",
    "intBitsToFloat",
    "uintBitsToFloat",
    "fma",
    "frexp",
    "ldexp",
    "packUnorm2x16",
    "packSnorm2x16",
    "packUnorm4x8",
    "packSnorm4x8",
    "unpackUnorm2x16",
    "unpackSnorm2x16",
    "unpackUnorm4x8",
    "unpackSnorm4x8",
    "packHalf2x16",
    "unpackHalf2x16",
    "packDouble2x32",
    "unpackDouble2x32",
    "length",
    "distance",
    "dot",
    "cross",
    "normalize",
    "faceforward",
    "reflect",
    "refract",
    "matrixCompMult",
    "outerProduct",
    "transpose",
    "determinant",
    "inverse",
    "lessThan",
    "lessThanEqual",
    "greaterThan",
    "greaterThanEqual",
    "equal",
    "notEqual",
    "any",
    "all",
    "not",
    "uaddCarry",
    "usubBorrow",
    "umulExtended",
    "imulExtended",
    "bitfieldExtract",
    "bitfieldInsert",
    "bitfieldReverse",
    "bitCount",
    "findLSB",
    "findMSB",
    "textureSize",
    "textureQueryLod",
    "textureQueryLevels",
    "textureSamples",
    "texture",
    "textureProj",
    "textureLod",
    "textureOffset",
    "texelFetch",
    "texelFetchOffset",
    "textureProjOffset",
    "textureLodOffset",
    "textureProjLod",
    "textureProjLodOffset",
    "textureGrad",
    "textureGradOffset",
    "textureProjGrad",
    "textureProjGradOffset",
    "textureGather",
    "textureGatherOffset",
    "textureGatherOffsets",
    "atomicCounterIncrement",
    "atomicCounterDecrement",
    "atomicCounter",
    "atomicAdd",
    "atomicMin",
    "atomicMax",
    "atomicAnd",
    "atomicOr",
    "atomicXor",
    "atomicExchange",
    "atomicCompSwap",
    "imageSize",
    "imageSamples",
    "imageLoad",
    "imageStore",
    "imageAtomicAdd",
    "imageAtomicMin",
    "imageAtomicMax",
    "imageAtomicAnd",
    "imageAtomicOr",
    "imageAtomicXor",
    "imageAtomicExchange",
    "imageAtomicCompSwap",
    "dFdx",
    "dFdy",
    "dFdxFine",
    "dFdyFine",
    "dFdxCoarse",
    "dFdyCoarse",
    "fwidth",
    "fwidthFine",
    "fwidthCoarse",
    "interpolateAtCentroid",
    "interpolateAtSample",
    "interpolateAtOffset",
    "EmitStreamVertex",
    "EndStreamPrimitive",
    "EmitVertex",
    "EndPrimitive",
    "barrier",
    "memoryBarrier",
    "memoryBarrierAtomicCounter",
    "memoryBarrierBuffer",
    "memoryBarrierShared",
    "memoryBarrierImage",
    "groupMemoryBarrier",
    "subpassLoad",
};

const HashMap<std::string, GlslToken>& words() {
  // Initialising a function's static local is thread-safe in C++, and the table is const
  // afterwards, so calls from several threads can share it without a lock.
  static const HashMap<std::string, GlslToken> table = [] {
    HashMap<std::string, GlslToken> t;
    for (const char* w : kKeywords) t.emplace(w, GlslToken::Keyword);
    for (const char* w : kTypes) t.emplace(w, GlslToken::Type);
    for (const char* p : kImagePrefixes) {
      for (const char* k : kImageKinds) {
        for (const char* s : kImageShapes) t.emplace(std::string(p) + k + s, GlslToken::Type);
      }
    }
    for (const char* w : kShadowSamplers) t.emplace(w, GlslToken::Type);
    for (const char* w : kBuiltinFunctions) t.emplace(w, GlslToken::BuiltinFunction);
    return t;
  }();
  return table;
}

// These tests compare plain ASCII ranges and so depend neither on the locale nor on the sign of
// char. The bytes of a non-ASCII UTF-8 character match none of them and end up as Default.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_word_start(c) || is_digit(c); }
bool is_punctuation(char c) {
  // The loop ends at the terminator before comparing it, so a zero byte is not punctuation.
  for (const char* p = "[]{}()<>=+-*/%&|^!~?:;,."; *p; ++p) {
    if (*p == c) return true;
  }
  return false;
}

void add_span(std::vector<GlslSpan>& spans, size_t begin, size_t end, GlslToken token) {
  // An empty range adds nothing, which keeps zero-length spans out of the result.
  if (end <= begin) return;
  // Only a range that starts where the last span ends is joined to it: Punctuation [4, 5) followed
  // by Punctuation [5, 6) becomes [4, 6).
  if (!spans.empty() && spans.back().token == token && spans.back().end == begin) {
    spans.back().end = static_cast<uint32_t>(end);
    return;
  }
  spans.push_back(GlslSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(end), token});
}

// The end of a number starting at `i` (a digit, or '.' before a digit).
size_t number_end(std::string_view line, size_t i) {
  // For "1.5e-3f" the end moves past "1", then ".5", then "e-3", then the suffix, and 7 is
  // returned. Octal numbers need no branch of their own, as their digits pass as decimal ones.
  const size_t n = line.size();
  // Every hexadecimal digit is consumed here, so the F of "0x1F" is a digit and not a float
  // suffix.
  if (line[i] == '0' && i + 1 < n && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
    i += 2;
    while (i < n && is_hex(line[i])) ++i;
  } else {
    while (i < n && is_digit(line[i])) ++i;
    if (i < n && line[i] == '.') {
      ++i;
      while (i < n && is_digit(line[i])) ++i;
    }
    if (i < n && (line[i] == 'e' || line[i] == 'E')) {
      // Looks ahead with a second index, so the exponent is taken only when a digit follows. For
      // "1e+" the end stays at the "e", and the caller then classes "1e" as Default and "+" as
      // Punctuation.
      size_t j = i + 1;
      if (j < n && (line[j] == '+' || line[j] == '-')) ++j;
      if (j < n && is_digit(line[j])) {
        i = j;
        while (i < n && is_digit(line[i])) ++i;
      }
    }
  }
  // Suffixes: u, f, lf (either case).
  if (i + 1 < n && (line[i] == 'l' || line[i] == 'L') && (line[i + 1] == 'f' || line[i + 1] == 'F')) return i + 2;
  // At most one suffix is taken, and a lone "l" is none, so "1ff" and "1l" still have a letter
  // left over and the caller does not class them as numbers.
  if (i < n && (line[i] == 'u' || line[i] == 'U' || line[i] == 'f' || line[i] == 'F')) return i + 1;
  return i;
}

}  // namespace

GlslToken glsl_word_class(std::string_view word) {
  // Tested before the table, so any longer name with this prefix is a built-in variable, whether
  // GLSL defines it or not. The bare "gl_" falls through and becomes an Identifier.
  if (word.size() > 3 && word.substr(0, 3) == "gl_") return GlslToken::BuiltinVariable;
  const auto& table = words();
  const auto it = table.find(std::string(word));
  return it == table.end() ? GlslToken::Identifier : it->second;
}

bool glsl_tokenize_line(std::string_view line, bool in_block_comment, std::vector<GlslSpan>& spans) {
  // The caller's vector is emptied, not added to, so one vector can be reused from line to line.
  spans.clear();
  const size_t n = line.size();
  size_t i = 0;
  bool line_start = true;  // only white space so far (a '#' here starts a directive)
  // Each pass adds a range starting at `i` and moves `i` to its end, always forward; this is what
  // makes the spans cover the line without gaps and the loop finish. An empty line skips the loop
  // and hands the comment state back unchanged.
  while (i < n) {
    if (in_block_comment) {
      const size_t close = line.find("*/", i);
      const size_t end = close == std::string_view::npos ? n : close + 2;
      add_span(spans, i, end, GlslToken::Comment);
      in_block_comment = close == std::string_view::npos;
      i = end;
      line_start = false;
      continue;
    }
    const char c = line[i];
    if (c == '/' && i + 1 < n && line[i + 1] == '/') {
      add_span(spans, i, n, GlslToken::Comment);
      break;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '*') {
      const size_t close = line.find("*/", i + 2);
      const size_t end = close == std::string_view::npos ? n : close + 2;
      add_span(spans, i, end, GlslToken::Comment);
      in_block_comment = close == std::string_view::npos;
      i = end;
      line_start = false;
      continue;
    }
    // `line_start` is left as it is, so an indented '#' still opens a directive. A '\r' left from
    // a CRLF line break counts as white space.
    if (c == ' ' || c == '\t' || c == '\r') {
      add_span(spans, i, i + 1, GlslToken::Default);
      ++i;
      continue;
    }
    if (c == '#' && line_start) {
      // The directive runs to a comment or the line's end; a comment after it
      // is a comment.
      size_t end = i + 1;
      while (end < n && !(line[end] == '/' && end + 1 < n && (line[end + 1] == '/' || line[end + 1] == '*'))) ++end;
      // The whole directive is one span, so names, numbers and quoted paths inside it are not
      // classed on their own.
      add_span(spans, i, end, GlslToken::Preprocessor);
      i = end;
      line_start = false;
      continue;
    }
    line_start = false;
    if (c == '"') {
      size_t end = i + 1;
      while (end < n && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      // Steps past the closing quote. The clamp covers an unclosed string and a backslash as the
      // last byte, where the two-byte skip has already passed the end. A string never carries over
      // to the next line.
      end = std::min(end + 1, n);
      add_span(spans, i, end, GlslToken::String);
      i = end;
      continue;
    }
    // A dot counts as a number only before a digit, so ".5" is one while the dot of "v.x" goes on
    // to punctuation. Digits inside a name do not get here, since the word branch takes "vec3"
    // whole.
    if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(line[i + 1]))) {
      size_t end = number_end(line, i);
      // A number running into letters ("2D", "1x") is part of no number.
      if (end < n && is_word(line[end])) {
        while (end < n && is_word(line[end])) ++end;
        // Taking the letters along keeps them from being classed as a word of their own: "1if" is
        // one Default run, not a number and a keyword.
        add_span(spans, i, end, GlslToken::Default);
      } else {
        add_span(spans, i, end, GlslToken::Number);
      }
      i = end;
      continue;
    }
    if (is_word_start(c)) {
      size_t end = i + 1;
      while (end < n && is_word(line[end])) ++end;
      add_span(spans, i, end, glsl_word_class(line.substr(i, end - i)));
      i = end;
      continue;
    }
    // One byte at a time is enough, because add_span joins the neighbours: "+=" comes out as a
    // single Punctuation span. A '#' later in the line is not in the punctuation set and becomes
    // Default.
    add_span(spans, i, i + 1, is_punctuation(c) ? GlslToken::Punctuation : GlslToken::Default);
    ++i;
  }
  return in_block_comment;
}
