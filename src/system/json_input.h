// Guards for JSON read from files: a nesting limit checked on the raw text before
// any parser sees it, a parse helper that applies it, and the conversion of JSON
// numbers to float that never yields infinity.
//
// Nesting is limited because everything that walks a parsed document recurses
// (copies, comparisons, dumps, the glTF library's conversion of "extras"): a
// small file of brackets would otherwise overflow the stack. Every loader of
// outside JSON goes through json_parse_limited, or calls json_depth_within on
// the text before handing it to a library parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deepest nesting of arrays and objects accepted in a file. The deepest document
// this program writes is a parameter tree (branches are refused beyond 256 levels,
// two JSON levels each, inside a few levels of the graph document); everything
// else nests fewer than ten levels. At 600 levels (measured with clang 14):
// copying, comparing and dumping a document take under 1 MiB of stack in an
// AddressSanitizer build and under 256 KiB in a release build; the glTF
// library's conversion of "extras" takes under 2 MiB with AddressSanitizer. All
// far inside the 8 MiB stacks of the main and worker threads.
inline constexpr int kJsonMaxDepth = 600;

// True when no array or object in `text` nests deeper than `max_depth` (brackets
// inside strings do not count). Otherwise false, and `why` (when given) names the
// byte offset where the limit was passed. The text need not be valid JSON: it is
// only scanned, in one pass, without allocating.
bool json_depth_within(std::string_view text, int max_depth = kJsonMaxDepth, std::string* why = nullptr);

// Parses JSON text whose nesting is within kJsonMaxDepth. On failure returns false
// with a message: the parser's, or one naming the nesting limit.
bool json_parse_limited(std::string_view text, nlohmann::json* out, std::string* message);

// The parser's message as a log line may hold it: the message quotes the token
// the parser stopped in, which in a malformed file can be the rest of the file,
// so a message past kJsonMessageBytes keeps its start (cut on a character
// boundary) and says its whole length.
inline constexpr std::size_t kJsonMessageBytes = 300;
std::string json_parse_message(std::string_view what);

// A JSON number as a float. A value beyond float range (one that would round to
// an infinity) becomes the largest finite float of its sign and sets `*clamped`,
// so that what a loader reads is finite, as every number the program stores is.
float json_number_to_float(double value, bool* clamped);

// A load that found `count` numbers of the file written as null (an earlier
// build wrote an infinity or NaN so) and took each as its value's default says
// so in one line naming the file; nothing when the count is 0.
void json_null_numbers_said(std::size_t count, const std::string& file);
