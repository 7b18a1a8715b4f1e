/*
 * Keeps a copy of the program's argument words and answers questions about them by scanning the
 * list afresh on each call. cmdlineSet has to run first, since until then the list is empty and
 * look-ups find nothing. cmdline_problem walks the whole list against the option table, while the
 * look-ups by name compare words directly and never consult that table. The list has no lock, so
 * it must not be set while another thread reads it.
 */
#include "system/cmdline.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "system/log.h"
#include "system/strings.h"

namespace {

std::vector<std::string> arguments;

// An entry that leaves out the third field is not a mode. cmdline_problem tells options apart by
// the address of their entry here, so each name needs exactly one entry.
constexpr CmdlineOption kOptions[] = {
    {"-ui", CmdlineValue::kNone, true},
    {"-record", CmdlineValue::kNone, true},
    {"-win", CmdlineValue::kNone},
    {"-project", CmdlineValue::kRepeatable},
    {"-pelwin", CmdlineValue::kNone},
    {"-corvash", CmdlineValue::kNone},
    {"-sorvek", CmdlineValue::kNone},
    {"-assets", CmdlineValue::kOne},
    {"-width", CmdlineValue::kOne},
    {"-height", CmdlineValue::kOne},
    {"-left", CmdlineValue::kOne},
    {"-gpu_name", CmdlineValue::kOne},
    {"-novsync", CmdlineValue::kNone},
    {"-prewarm", CmdlineValue::kNone},
    {"-load_backup", CmdlineValue::kNone},
    {"-limit_bg_activity_high", CmdlineValue::kNone},
    {"-limit_bg_activity_low", CmdlineValue::kNone},
    {"-shader_tmp", CmdlineValue::kOne},
};

// A word written as an option is: a dash (or two) and a letter. "-100" is a
// value ("-left -100"), "-recrod" an option the program does not know.
bool option_shaped(std::string_view word) {
  // The double dash is tested first: counted as one dash, "--ui" would have a dash where the
  // letter is looked for and would not pass as an option.
  const std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with('-') ? 1 : 0;
  return dashes > 0 && word.size() > dashes && std::isalpha(static_cast<unsigned char>(word[dashes]));
}

bool same_option(const std::string& arg, const char* option) {
  return strcasecmp(arg.c_str(), option) == 0;
}

// The standard decimal conversion (leading white space, a sign, the leading
// digits; 0 without digits), saturated just past the int range so that a long
// run of digits can never wrap around into an accepted value.
struct LeadingInteger {
  long long value = 0;
  bool whole = false;  // the text was a sign and digits and nothing else
};

LeadingInteger leading_integer(const std::string& text) {
  constexpr long long kPastRange = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t start = i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits = i;
  long long magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // The cap is 2147483649, one past the magnitude of the lowest int, so "-2147483648" still
    // reads exactly while anything beyond it stays out of range. Capping at each digit also keeps
    // the multiplication far from overflow.
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), kPastRange + 1);
  }
  LeadingInteger result;
  result.value = negative ? -magnitude : magnitude;
  // "12px" gives 12 but is not whole, nor is " 5" with its leading space, nor a lone "-", which
  // has no digits.
  result.whole = start == 0 && i > digits && i == text.size();
  return result;
}

}  // namespace

std::span<const CmdlineOption> cmdline_options() { return kOptions; }

const CmdlineOption* cmdline_find_option(std::string_view word) {
  for (const CmdlineOption& option : kOptions) {
    // Equal sizes are required first, so "-wid" cannot match "-width", and the comparison never
    // reads past a view that has no terminating zero.
    if (word.size() == option.name.size() && strncasecmp(word.data(), option.name.data(), word.size()) == 0) {
      return &option;
    }
  }
  return nullptr;
}

// Visits only words standing where an option belongs, stepping over each value it accepts, and
// returns at the first problem found.
std::optional<std::string> cmdline_problem() {
  // Where each single-valued option was first given.
  std::vector<std::pair<const CmdlineOption*, std::size_t>> seen;
  const auto first_seen = [&seen](const CmdlineOption* option) -> std::optional<std::size_t> {
    for (const auto& [known, index] : seen) {
      if (known == option) return index;
    }
    return std::nullopt;
  };
  // 0 can mean "none yet" because the program path holds that index.
  std::size_t mode_at = 0;  // where the first mode was given
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    const CmdlineOption* option = cmdline_find_option(word);
    if (!option) {
      if (word.starts_with("--") && cmdline_find_option(std::string_view(word).substr(1))) {
        return fmt::format("Unknown option {0}: options start with a single \"-\"", cmdline_shown_value(word));
      }
      if (option_shaped(word)) {
        return fmt::format("Unknown option {0} (every option: docs/options.md)", cmdline_shown_value(word));
      }
      return fmt::format("{0} is neither an option nor the value of one (every option: docs/options.md)",
                         cmdline_shown_value(word));
    }
    if (option->mode) {
      // Repeating one mode passes, as in "-ui -UI"; "-ui -record" is refused.
      if (mode_at == 0) {
        mode_at = i;
      } else if (cmdline_find_option(arguments[mode_at]) != option) {
        return fmt::format("{0} and {1} are two modes at once: give one of them", arguments[mode_at], word);
      }
    }
    if (option->value == CmdlineValue::kNone) {
      continue;
    }
    if (i + 1 == arguments.size()) {
      return fmt::format("{0} param requires a value (it is the last word of the command line)", word);
    }
    const std::string& value = arguments[i + 1];
    // Without this, "-width -height 600" would take "-height" as the width and leave 600 as a
    // stray word.
    if (cmdline_find_option(value) || option_shaped(value)) {
      return fmt::format("{0} param requires a value: the word after it, {1}, is an option", word,
                         cmdline_shown_value(value));
    }
    if (option->value == CmdlineValue::kOne) {
      if (const std::optional<std::size_t> first = first_seen(option)) {
        return fmt::format("{0} is given twice ({1} and {2}): give it once", word,
                           cmdline_shown_value(arguments[*first + 1]), cmdline_shown_value(value));
      }
      // The option's own index is kept, so its value is found one further on when a second use is
      // reported.
      seen.emplace_back(option, i);
    }
    ++i;
  }
  return std::nullopt;
}

void cmdlineSet(int argc, const char* const* argv) {
  arguments.assign(argv, argv + argc);
}

bool cmdlineHasOption(const char* option) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (same_option(arguments[i], option)) {
      return true;
    }
  }
  return false;
}

int cmdlineOptionIndex(const char* option) {
  // Adding to i instead of subtracting from the size keeps the unsigned bound from wrapping when
  // the list is empty.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (same_option(arguments[i], option)) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

std::string cmdlineOptionValue(const char* option) {
  int index = cmdlineOptionIndex(option);
  return index > 0 ? arguments[static_cast<std::size_t>(index)] : std::string();
}

std::vector<std::string> cmdlineProjectList() {
  std::vector<std::string> projects;
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (same_option(arguments[i], "-project")) {
      projects.push_back(arguments[i + 1]);
      // Steps over the value, so "-project -project x" yields the single entry "-project".
      ++i;
    }
  }
  return projects;
}

int cmdlineOptionIntInRange(const char* option, int lo, int hi, int fallback) {
  // An option given as the last word is present but has empty text, which reads as 0 and is
  // returned if the range holds 0.
  if (!cmdlineHasOption(option)) {
    return fallback;
  }
  const long long value = leading_integer(cmdlineOptionValue(option)).value;
  // Compared as long long, so the cast happens only once the value is known to fit.
  return (value >= lo && value <= hi) ? static_cast<int>(value) : fallback;
}

std::optional<int> cmdline_option_int(const char* option) {
  if (cmdlineOptionIndex(option) == 0) {
    return std::nullopt;
  }
  const LeadingInteger read = leading_integer(cmdlineOptionValue(option));
  if (!read.whole || read.value < std::numeric_limits<int>::min() || read.value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(read.value);
}

std::string cmdline_shown_value(std::string_view value) {
  constexpr std::size_t kWhole = 100;
  constexpr std::size_t kStart = 60;
  // A word of the command line may be any bytes; the message shows it as text.
  std::string shown(value);
  utf8_valid_or_replaced(shown);
  // The limit and the reported length use the original bytes, as replacing invalid ones can change
  // the length of the copy.
  if (value.size() <= kWhole) {
    return "<" + shown + ">";
  }
  return "<" + shown.substr(0, text_cut_point(shown, kStart)) + "...> (" + std::to_string(value.size()) +
         " characters)";
}

void cmdline_report(CmdlineReport kind, const std::string& message) {
  if (kind == CmdlineReport::kFatal) {
    // The message may quote words containing "%", so it is passed as an argument and never as the
    // format.
    LOG_ERROR("%s", message.c_str());
  } else {
    LOG_WARN("%s", message.c_str());
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

bool is_editor_mode() { return cmdlineHasOption("-ui"); }
