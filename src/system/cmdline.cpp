#include "system/cmdline.h"

#include <cstdlib>
#include <strings.h>

namespace {

std::vector<std::string> arguments;

bool same_option(const std::string& arg, const char* option) {
  return strcasecmp(arg.c_str(), option) == 0;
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
  // Standard decimal conversion: leading digits, 0 for text without digits.
  int value = std::atoi(cmdlineOptionValue(option).c_str());
  return (value >= lo && value <= hi) ? value : fallback;
}

bool is_editor_mode() { return cmdlineHasOption("-ui"); }
