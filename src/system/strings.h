// Small text helpers shared by the code generators, and the form in which
// messages and the editor quote a text that a project holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The non-empty pieces of text between delimiters, in order, as views into text.
// Leading, trailing and repeated delimiters give no empty pieces; an empty text
// gives an empty list.
std::vector<std::string_view> string_split(std::string_view text, char delimiter);

// A text a project holds (a node's name, an input's name) may be millions of
// characters long. A message names it as the editor draws a label: whole when
// it fits in kShownNameBytes, else its start cut on a character boundary and
// followed by the note of its whole length ("... (1,234,567 characters)").
// What the files hold is never changed: only what is quoted is cut.
inline constexpr std::size_t kShownNameBytes = 256;

// The number of characters (UTF-8 sequences; a stray byte counts as one) in the text.
std::size_t text_characters(std::string_view text);
// The byte count of the longest start of `text` within `max_bytes` that ends on
// a character boundary (anywhere in a run of stray continuation bytes).
std::size_t text_cut_point(std::string_view text, std::size_t max_bytes);
// The note that ends a cut text: "... (1,234,567 characters)".
std::string text_cut_note(std::string_view whole);
// The text as a message quotes it: the text when it fits in `max_bytes`, else
// its start up to text_cut_point and the note of its length.
std::string text_shown(std::string_view text, std::size_t max_bytes = kShownNameBytes);
// A count with its digits grouped in threes ("1,234,567").
std::string count_grouped(std::size_t count);

// Text enters the program as valid UTF-8 wherever it enters (typed, pasted,
// dropped, read from a project file or a model): the JSON writers refuse a
// string that is not, so one invalid byte in a name would fail the save of its
// file. An invalid sequence is replaced by U+FFFD as the UI library's own text
// fields do, following the Unicode Standard's practice for U+FFFD substitution
// (chapter 3): each maximal subpart of an ill-formed sequence becomes one
// U+FFFD. A maximal subpart is the longest start of a well-formed sequence found
// (a lead byte and the continuation bytes that may follow it: "\xE2\x82" cut
// short is one), or else one byte; so overlong forms ("\xC0\xAF", "\xE0\x80\xAF"),
// surrogates ("\xED\xA0\x80"), code points past U+10FFFF ("\xF4\x90\x80\x80")
// and the bytes F5 to FF give one U+FFFD per byte.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the longest start of `text` that is valid UTF-8: text.size()
// when all of it is.
std::size_t utf8_valid_prefix(std::string_view text);
// Makes `text` valid UTF-8 in place, each maximal subpart of an invalid sequence
// replaced by U+FFFD, in one pass over it (nothing is copied when it is valid).
// Returns the number of sequences replaced: 0 when it was valid and is unchanged.
std::size_t utf8_valid_or_replaced(std::string& text);
// The same for a text held elsewhere: when `text` is not valid UTF-8, `*out`
// receives it with the replacements and the count is returned; when it is, 0 is
// returned and `*out` is left as it was.
std::size_t utf8_valid_or_replaced(std::string_view text, std::string* out);
// Appends the UTF-8 form of a code point; a surrogate (U+D800 to U+DFFF) or a
// number past U+10FFFF, which no UTF-8 text holds, appends U+FFFD instead and
// returns false.
bool utf8_append(std::string& out, uint32_t code_point);
// A text read from `what` (a file, named as its readers' messages name it) had
// `count` invalid UTF-8 sequences replaced: says so once in the log, as the
// loaders say what they took otherwise than the file gave it ("<what>: 3
// invalid UTF-8 sequences read as U+FFFD"; `what` quoted as text_shown quotes
// it). Nothing for 0. Any thread.
void utf8_replacements_said(std::string_view what, std::size_t count);
