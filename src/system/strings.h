// Small text helpers shared by the code generators.
#pragma once

#include <string_view>
#include <vector>

// The non-empty pieces of text between delimiters, in order, as views into text.
// Leading, trailing and repeated delimiters give no empty pieces; an empty text
// gives an empty list.
std::vector<std::string_view> string_split(std::string_view text, char delimiter);
