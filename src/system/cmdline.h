// Command-line option look-ups. Options are not parsed into a structure: every
// module asks for the option it needs when it needs it. Names compare without
// regard to case; index 0 (the program path) is never an option.
#pragma once

#include <string>
#include <vector>

// Stores the argument vector (copied) for the look-ups below.
void cmdlineSet(int argc, const char* const* argv);

bool cmdlineHasOption(const char* option);
// Index of the argument following the first match, searching 1 .. count-2; 0 when none.
int cmdlineOptionIndex(const char* option);
// The argument following the first match; "" when there is none.
std::string cmdlineOptionValue(const char* option);
// Every value of "-project", in order; a value is never examined as an option.
std::vector<std::string> cmdlineProjectList();
// Integer value of an option in [lo, hi]; otherwise the fallback.
int cmdlineOptionIntInRange(const char* option, int lo, int hi, int fallback);

bool is_editor_mode();  // "-ui"
