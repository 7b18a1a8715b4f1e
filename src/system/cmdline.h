// Command-line option look-ups. Options are not parsed into a structure: every
// module asks for the option it needs when it needs it. Names compare without
// regard to case; index 0 (the program path) is never an option. Which options
// there are, and which of them take a value, is the one table below; the
// start-up checks the whole command line against it before anything looks an
// option up (cmdline_problem).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What follows an option on the command line.
enum class CmdlineValue {
  kNone,        // a switch
  kOne,         // one value, given at most once
  kRepeatable,  // one value each time it is given ("-project")
};

struct CmdlineOption {
  std::string_view name;  // as written in the table, in small letters
  CmdlineValue value;
  // One of the program's modes: two of them contradict each other.
  bool mode = false;
};

// Every option the program knows.
std::span<const CmdlineOption> cmdline_options();
// The table's entry for a word of the command line (compared without regard to
// case); null for a word that is no option.
const CmdlineOption* cmdline_find_option(std::string_view word);

// Stores the argument vector (copied) for the look-ups below.
void cmdlineSet(int argc, const char* const* argv);

bool cmdlineHasOption(const char* option);
// Index of the argument following the first match, searching 1 .. count-2; 0 when none.
int cmdlineOptionIndex(const char* option);
// The argument following the first match; "" when there is none.
std::string cmdlineOptionValue(const char* option);
// Every value of "-project", in order; a value is never examined as an option.
std::vector<std::string> cmdlineProjectList();
// Integer value of an option in [lo, hi]; otherwise the fallback. The value is
// read by the standard decimal conversion (leading digits, 0 for text without
// digits); digits past the int range read as out of range, never wrapped.
int cmdlineOptionIntInRange(const char* option, int lo, int hi, int fallback);

// The option's value when it is a whole decimal integer in the int range (an
// optional sign, then digits only); nothing when the option is absent, has no
// value or its value is anything else.
std::optional<int> cmdline_option_int(const char* option);

// A command-line value as a message shows it, in angle brackets: whole up to 100
// characters; longer, its first 60 characters, "..." and its length, so that a
// 5,000-character value still makes a readable line. Bytes that are not UTF-8
// text are shown as U+FFFD.
std::string cmdline_shown_value(std::string_view value);

// The first thing wrong with the command line as a whole, as a message naming
// the words: an option the table does not have (or a word that is neither an
// option nor an option's value), two modes at once, an option that takes one
// value given twice, an option whose value is missing or is itself an option (a
// known option, or a word of a dash and a letter such as "-recrod"). Nothing
// when the command line reads cleanly. An option without its value is said as
// "<option> param requires a value", then why: the words a trailing "-project"
// has always been refused with, which scripts may look for.
std::optional<std::string> cmdline_problem();

// How a start-up problem with a command-line value is said.
enum class CmdlineReport { kWarning, kFatal };
// Writes the message to standard error and to the log (an error when fatal, a
// warning when the run goes on): the player does not echo the log, and whoever
// typed the option reads the console.
void cmdline_report(CmdlineReport kind, const std::string& message);

bool is_editor_mode();  // "-ui"
