// Small text helpers shared by the code generators, and the form in which
// messages and the editor quote a text that a project holds.
#pragma once

#include <cstddef>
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
