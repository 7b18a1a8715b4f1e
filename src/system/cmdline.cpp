#include "system/cmdline.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "system/log.h"

namespace {

std::vector<std::string> arguments;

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
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), kPastRange + 1);
  }
  LeadingInteger result;
  result.value = negative ? -magnitude : magnitude;
  result.whole = start == 0 && i > digits && i == text.size();
  return result;
}

}  // namespace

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
      ++i;
    }
  }
  return projects;
}

int cmdlineOptionIntInRange(const char* option, int lo, int hi, int fallback) {
  if (!cmdlineHasOption(option)) {
    return fallback;
  }
  const long long value = leading_integer(cmdlineOptionValue(option)).value;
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
  if (value.size() <= kWhole) {
    return "<" + std::string(value) + ">";
  }
  return "<" + std::string(value.substr(0, kStart)) + "...> (" + std::to_string(value.size()) + " characters)";
}

void cmdline_report(CmdlineReport kind, const std::string& message) {
  if (kind == CmdlineReport::kFatal) {
    LOG_ERROR("%s", message.c_str());
  } else {
    LOG_WARN("%s", message.c_str());
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

bool is_editor_mode() { return cmdlineHasOption("-ui"); }
