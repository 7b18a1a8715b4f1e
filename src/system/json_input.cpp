#include "system/json_input.h"

#include <cfloat>

#include <fmt/format.h>

#include "system/log.h"
#include "system/strings.h"

bool json_depth_within(std::string_view text, int max_depth, std::string* why) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          if (why) {
            *why = fmt::format("arrays and objects nest deeper than {0} levels (at byte {1})", max_depth, i);
          }
          return false;
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report; they never lower the
        // count below zero, so they cannot hide deeper nesting after them.
        depth = depth > 0 ? depth - 1 : 0;
        break;
      default:
        break;
    }
  }
  return true;
}

bool json_parse_limited(std::string_view text, nlohmann::json* out, std::string* message) {
  std::string why;
  if (!json_depth_within(text, kJsonMaxDepth, &why)) {
    *message = why;
    return false;
  }
  try {
    *out = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    *message = json_parse_message(e.what());
    return false;
  }
}

std::string json_parse_message(std::string_view what) {
  if (what.size() <= kJsonMessageBytes) return std::string(what);
  std::size_t cut = kJsonMessageBytes;
  // Back off to the first byte of a UTF-8 sequence, so the start stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{0}... ({1} bytes)", what.substr(0, cut), what.size());
}

float json_number_to_float(double value, bool* clamped) {
  // Half a step above the largest float: a double below it rounds to that float
  // (as the shortest digits the writers give it, 3.4028235e+38, do), one at or
  // above it to infinity.
  constexpr double kRoundsToInfinity = static_cast<double>(FLT_MAX) + 0x1p103;
  if (value >= kRoundsToInfinity) {
    *clamped = true;
    return FLT_MAX;
  }
  if (value <= -kRoundsToInfinity) {
    *clamped = true;
    return -FLT_MAX;
  }
  return static_cast<float>(value);
}

void json_null_numbers_said(std::size_t count, const std::string& file) {
  if (count == 0) return;
  const std::string nulls =
      count == 1 ? std::string("a null where a number belongs") : count_grouped(count) + " nulls where numbers belong";
  LOG_WARN(
      "<%s> holds %s (an earlier build wrote infinities and NaN so): each is loaded as its value's default, "
      "and the rest of the file as it is",
      file.c_str(), nulls.c_str());
}
